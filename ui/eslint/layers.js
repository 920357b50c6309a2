// The UI's layering, checked on every relative import:
// - data/ is the bottom layer: its modules import only data/ (and the test-hook
//   registry, which imports nothing);
// - a *.logic.ts module imports nothing that reaches the bridge, directly or
//   through other modules, so pure logic stays testable without a window;
// - a screen (a module that registers with the shell through shell/screens)
//   imports no other screen; screens meet through data/ and shell/ only;
// - documents/, the one way a document is read, imports only data/ and itself;
// - the feature folders (every other folder: admin/, scanning/, templates/,
//   warehouse/) sit side by side: each imports only documents/, data/, shell/
//   and itself, so no feature stacks on another and no two form a cycle.
// The test-hook registry may be imported from anywhere.
// Imports are followed through the files themselves, so a chain through any
// number of helpers counts; type-only imports are not followed.
//
// A second rule, `store-access`, keeps every statement in data/: outside it,
// no string starts with an SQL verb, and nothing imports the store's or the
// endpoint's statement functions.
import fs from "node:fs";
import path from "node:path";

const IMPORT_RE =
  /(?:^|[\n;])\s*(?:import|export)\b[^'"`;]*?(?:from\s*)?["']([^"']+)["']|\bimport\s*\(\s*["']([^"']+)["']\s*\)/g;

const importCache = new Map();

/** The file a relative specifier names, or null for packages, assets and files that do not exist. */
function resolve(fromFile, spec) {
  if (!spec.startsWith(".")) return null;
  const base = path.resolve(path.dirname(fromFile), spec.replace(/\?.*$/, ""));
  for (const candidate of [base + ".ts", path.join(base, "index.ts"), base]) {
    if (/\.ts$/.test(candidate) && fs.existsSync(candidate)) return candidate;
  }
  return null;
}

function importsOf(file) {
  let list = importCache.get(file);
  if (list) return list;
  list = [];
  let source = "";
  try {
    source = fs.readFileSync(file, "utf8");
  } catch {
    /* unreadable: no edges */
  }
  for (const m of source.matchAll(IMPORT_RE)) {
    // Type-only imports vanish from the bundle and reach nothing at run time.
    if (/\b(?:import|export)\s+type\s/.test(m[0])) continue;
    const target = resolve(file, m[1] ?? m[2]);
    if (target) list.push(target);
  }
  importCache.set(file, list);
  return list;
}

/** The chain of files from `file` to one matching `isTarget`, or null. */
function chainTo(file, isTarget, seen = new Set()) {
  if (isTarget(file)) return [file];
  if (seen.has(file)) return null;
  seen.add(file);
  for (const next of importsOf(file)) {
    const rest = chainTo(next, isTarget, seen);
    if (rest) return [file, ...rest];
  }
  return null;
}

function srcRoot(file) {
  const parts = file.split(path.sep);
  const i = parts.lastIndexOf("src");
  return i < 0 ? null : parts.slice(0, i + 1).join(path.sep);
}

const isBridge = (root) => (f) => f === path.join(root, "data", "bridge.ts");
/** A screen registers with the shell; the shell and data themselves are not screens. */
const isScreen = (root) => (f) =>
  !/^(shell|data)\//.test(path.relative(root, f).split(path.sep).join("/")) &&
  importsOf(f).includes(path.join(root, "shell", "screens.ts"));

/** The layers that are not features; every other top folder of src/ is one. */
const LAYERS = new Set(["data", "shell", "documents"]);
/** The top folder of a file under src/, or null for a file at the top (main.ts, testhooks.ts). */
function topFolder(root, f) {
  const parts = path.relative(root, f).split(path.sep);
  return parts.length > 1 ? parts[0] : null;
}

function check(context, node, spec) {
  const file = context.filename;
  const root = srcRoot(file);
  if (!root || /\.test\.ts$/.test(file)) return;
  const target = resolve(file, spec);
  if (!target) return;
  const rel = (f) => path.relative(root, f);
  const inData = rel(file).startsWith("data" + path.sep);

  if (inData && !rel(target).startsWith("data" + path.sep) && rel(target) !== "testhooks.ts") {
    context.report({ node, messageId: "dataUp", data: { target: rel(target) } });
  }
  const from = topFolder(root, file);
  const to = topFolder(root, target);
  if (from === "documents" && to !== "documents" && to !== "data" && rel(target) !== "testhooks.ts") {
    context.report({ node, messageId: "documentsUp", data: { target: rel(target) } });
  }
  if (from !== null && !LAYERS.has(from) && to !== from && rel(target) !== "testhooks.ts" && !LAYERS.has(to)) {
    context.report({ node, messageId: "featureAcross", data: { folder: from, target: rel(target) } });
  }
  if (/\.logic\.ts$/.test(file) && node.importKind !== "type" && node.exportKind !== "type") {
    const chain = chainTo(target, isBridge(root));
    if (chain) context.report({ node, messageId: "logicBridge", data: { chain: chain.map(rel).join(" → ") } });
  }
  if (isScreen(root)(file) && isScreen(root)(target) && target !== file) {
    context.report({ node, messageId: "screenToScreen", data: { target: rel(target) } });
  }
}

// A statement's opening in upper case: "Select a scanner...", an audit action
// "UPDATE" and the phrase "DELETE ALL DATA" are not statements.
const SQL_TEXT =
  /^\s*(SELECT\s[\s\S]*\bFROM\b|INSERT\s+(OR\s+[A-Z]+\s+)?INTO\b|REPLACE\s+INTO\b|UPDATE\s+\S+\s+SET\b|DELETE\s+FROM\b|CREATE\s+(TABLE|INDEX|UNIQUE|TRIGGER|VIEW)\b|ALTER\s+TABLE\b|DROP\s+(TABLE|INDEX|TRIGGER|VIEW)\b|PRAGMA\s|WITH\s+\w+\s+AS\b)/;
const STATEMENT_FUNCTIONS = {
  "store.ts": new Set(["select", "executeLocal", "writeThrough", "cloudWrite", "getDb"]),
  "cloud.ts": new Set(["cloudQuery", "cloudExecute"]),
};

function outsideData(context) {
  const file = context.filename;
  const root = srcRoot(file);
  if (!root || /\.test\.ts$/.test(file)) return false;
  return !path.relative(root, file).startsWith("data" + path.sep);
}

const storeAccess = {
  meta: {
    type: "problem",
    messages: {
      sqlText: "SQL text belongs to a repository in data/: {{text}}",
      storeCall: "{{name}} runs statements; call a repository function in data/ instead.",
    },
    schema: [],
  },
  create(context) {
    if (!outsideData(context)) return {};
    const root = srcRoot(context.filename);
    const checkText = (node, text) => {
      if (typeof text === "string" && SQL_TEXT.test(text)) {
        context.report({ node, messageId: "sqlText", data: { text: text.trim().slice(0, 40) } });
      }
    };
    return {
      Literal: (node) => checkText(node, node.value),
      TemplateLiteral: (node) => checkText(node, node.quasis[0]?.value.cooked),
      ImportDeclaration(node) {
        const target = resolve(context.filename, String(node.source.value));
        if (!target || path.dirname(target) !== path.join(root, "data")) return;
        const banned = STATEMENT_FUNCTIONS[path.basename(target)];
        if (!banned) return;
        for (const spec of node.specifiers) {
          if (spec.type === "ImportNamespaceSpecifier") {
            context.report({ node: spec, messageId: "storeCall", data: { name: "data/" + path.basename(target) } });
          } else if (spec.type === "ImportSpecifier" && banned.has(spec.imported.name)) {
            context.report({ node: spec, messageId: "storeCall", data: { name: spec.imported.name } });
          }
        }
      },
    };
  },
};

export default {
  rules: {
    "store-access": storeAccess,
    imports: {
      meta: {
        type: "problem",
        messages: {
          dataUp: "data/ is the bottom layer and may not import {{target}}.",
          logicBridge: "Pure logic may not reach the bridge: {{chain}}.",
          screenToScreen: "A screen may not import another screen ({{target}}); share through data/ or shell/.",
          documentsUp: "documents/ imports only data/ and itself, not {{target}}.",
          featureAcross:
            "{{folder}}/ is a feature folder: it imports only documents/, data/, shell/ and itself, not {{target}}.",
        },
        schema: [],
      },
      create(context) {
        // Files change between runs of an editor's server; edges are read afresh per file linted.
        importCache.clear();
        const visit = (node) => {
          if (node.source && typeof node.source.value === "string") check(context, node, node.source.value);
        };
        return {
          ImportDeclaration: visit,
          ExportNamedDeclaration: visit,
          ExportAllDeclaration: visit,
          ImportExpression: visit,
        };
      },
    },
  },
};
