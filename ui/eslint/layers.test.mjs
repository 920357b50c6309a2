// The folder rules of layers.js on a planted tree shaped like src/: the
// rule follows real files, so the tree is written to a temporary folder.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Linter } from "eslint";
import tseslint from "typescript-eslint";
import layers from "./layers.js";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const FILES = [
  "data/bridge.ts",
  "data/x.ts",
  "shell/screens.ts",
  "shell/dom.ts",
  "documents/a.ts",
  "documents/b.ts",
  "admin/smtp.logic.ts",
  "scanning/station.ts",
  "templates/t.ts",
  "warehouse/w.ts",
  "warehouse/own.ts",
  "testhooks.ts",
  "main.ts",
];

let dir;
let linter;
let config;

beforeAll(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-layers-"));
  for (const f of FILES) {
    fs.mkdirSync(path.dirname(path.join(dir, "src", f)), { recursive: true });
    fs.writeFileSync(path.join(dir, "src", f), "export const v = 1;\n");
  }
  linter = new Linter({ configType: "flat", cwd: dir });
  config = [
    {
      files: ["**/*.ts"],
      languageOptions: { parser: tseslint.parser },
      plugins: { layers },
      rules: { "layers/imports": "error" },
    },
  ];
});

afterAll(() => {
  fs.rmSync(dir, { recursive: true, force: true });
});

/** The rule's message ids for one import statement planted in `file`. */
function verdicts(file, statement) {
  const filename = path.join(dir, "src", file);
  return linter.verify(statement + "\n", config, { filename }).map((m) => m.messageId ?? m.message);
}

describe("documents/ and the feature folders", () => {
  it.each([
    // documents/ imports only data/ and itself
    ["documents/a.ts", 'import { v } from "../templates/t";', ["documentsUp"]],
    ["documents/a.ts", 'import { v } from "../shell/dom";', ["documentsUp"]],
    ["documents/a.ts", 'import type { v } from "../scanning/station";', ["documentsUp"]],
    ["documents/a.ts", 'import { v } from "./b";', []],
    ["documents/a.ts", 'import { v } from "../data/x";', []],
    ["documents/a.ts", 'import { v } from "../testhooks";', []],
    // feature folders sit side by side
    ["scanning/station.ts", 'import { v } from "../admin/smtp.logic";', ["featureAcross"]],
    ["documents/a.ts", 'export { v } from "../warehouse/w";', ["documentsUp"]],
    ["templates/t.ts", 'import type { v } from "../warehouse/w";', ["featureAcross"]],
    ["warehouse/w.ts", 'const m = import("../templates/t");', ["featureAcross"]],
    ["warehouse/w.ts", 'import { v } from "../main";', ["featureAcross"]],
    ["warehouse/w.ts", 'import { v } from "../documents/a";', []],
    ["warehouse/w.ts", 'import { v } from "../data/x";', []],
    ["warehouse/w.ts", 'import { v } from "../shell/dom";', []],
    ["warehouse/w.ts", 'import { v } from "./own";', []],
    ["warehouse/w.ts", 'import { v } from "../testhooks";', []],
    // the entry point wires everything and data/ stays the bottom layer
    ["main.ts", 'import "./warehouse/w";\nimport "./templates/t";', []],
    ["data/x.ts", 'import { v } from "../documents/a";', ["dataUp"]],
  ])("%s: %s", (file, statement, expected) => {
    expect(verdicts(file, statement)).toEqual(expected);
  });
});
