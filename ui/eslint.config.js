import path from "node:path";
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import layers from "./eslint/layers.js";

const MARKUP_SINKS = "innerHTML|outerHTML|srcdoc";

// Text from documents, the store, the cloud or AI goes in as text. Every door
// through which a string becomes markup is closed, however it is spelled.
const MARKUP_CALLS = "insertAdjacentHTML|createContextualFragment|setHTMLUnsafe|parseHTMLUnsafe";
const MARKUP = "Build DOM with createElement/textContent; markup from strings is forbidden.";
const noMarkupFromStrings = [
  // el.innerHTML = …, el["innerHTML"] = …, el.innerHTML += …
  { selector: `AssignmentExpression[left.property.name=/^(${MARKUP_SINKS})$/]`, message: MARKUP },
  { selector: `AssignmentExpression[left.property.value=/^(${MARKUP_SINKS})$/]`, message: MARKUP },
  // el.insertAdjacentHTML(…), range.createContextualFragment(…), el["insertAdjacentHTML"](…)
  { selector: `CallExpression[callee.property.name=/^(${MARKUP_CALLS})$/]`, message: MARKUP },
  { selector: `CallExpression[callee.property.value=/^(${MARKUP_CALLS})$/]`, message: MARKUP },
  {
    selector: `CallExpression[callee.object.name='document'][callee.property.name=/^(write|writeln)$/]`,
    message: MARKUP,
  },
  { selector: `CallExpression[callee.property.name='setAttribute'][arguments.0.value=/^srcdoc$/i]`, message: MARKUP },
  { selector: `NewExpression[callee.name='DOMParser']`, message: MARKUP },
];

// What the journeys use of Node's globals.
const NODE_GLOBALS = Object.fromEntries(
  [
    "process",
    "Buffer",
    "console",
    "setTimeout",
    "clearTimeout",
    "setInterval",
    "clearInterval",
    "URL",
    "URLSearchParams",
    "fetch",
    "AbortSignal",
    "AbortController",
    "TextEncoder",
    "TextDecoder",
    "structuredClone",
    "queueMicrotask",
  ].map((name) => [name, "readonly"]),
);

// Paths are anchored here, so the configuration means the same whether ESLint
// runs in ui/ (editors) or at the repository root (the lint check, which also
// covers tests/e2e).
const UI = import.meta.dirname;
const E2E = path.resolve(UI, "../tests/e2e");

export default tseslint.config(
  { basePath: UI, ignores: ["dist/**", "node_modules/**"] },
  { basePath: E2E, ignores: ["node_modules/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    basePath: UI,
    files: ["src/**/*.ts"],
    plugins: { layers },
    rules: {
      "no-restricted-syntax": ["error", ...noMarkupFromStrings],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
      "layers/imports": "error",
      "layers/store-access": "error",
      // Every diagnostic goes through data/diagnostics.ts, which alone writes the console.
      "no-console": "error",
    },
  },
  {
    basePath: UI,
    files: ["src/**/*.test.ts"],
    rules: {
      "no-console": "off",
      // Tests may index by a computed key; they build no markup.
      "no-restricted-syntax": "off",
    },
  },
  {
    // Pure logic stays free of the DOM so it can be unit-tested.
    basePath: UI,
    files: ["src/**/logic/*.ts", "src/**/*.logic.ts"],
    rules: {
      "no-restricted-globals": ["error", "document", "window"],
      "no-restricted-imports": ["error", { patterns: ["**/shell/*", "!**/shell/*.logic"] }],
    },
  },
  {
    // The journeys: Node modules that drive the window.
    basePath: E2E,
    files: ["**/*.mjs", "**/*.js"],
    languageOptions: { globals: NODE_GLOBALS },
    rules: {
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
    },
  },
);
