import js from "@eslint/js";
import tseslint from "typescript-eslint";

const noMarkupFromStrings = {
  selector:
    "AssignmentExpression[left.property.name=/^(innerHTML|outerHTML)$/], CallExpression[callee.property.name='insertAdjacentHTML']",
  message: "Build DOM with createElement/textContent; markup from strings is forbidden.",
};

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.ts"],
    rules: {
      "no-restricted-syntax": ["error", noMarkupFromStrings],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
    },
  },
  {
    // Pure logic stays free of the DOM and the bridge so it can be unit-tested.
    files: ["src/**/logic/*.ts", "src/**/*.logic.ts"],
    rules: {
      "no-restricted-imports": ["error", { patterns: ["**/data/shell", "**/shell/*"] }],
      "no-restricted-globals": ["error", "document", "window"],
    },
  },
);
