// The page's command and event maps (ui/src/data/bridge.ts, interfaces
// Commands and ShellEvents) against the backend's declared contract, printed
// by the tool given as the first argument: the same commands, each with the
// same argument keys of matching types, and the same events. Exits 1 with
// every difference listed.
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const ts = createRequire(path.join(ROOT, "ui/package.json"))("typescript");

const [tool, bridgeFile = path.join(ROOT, "ui/src/data/bridge.ts")] = process.argv.slice(2);
const dumped = spawnSync(tool, [], { encoding: "utf8" });
if (dumped.status !== 0) throw new Error(`${tool} failed: ${dumped.stderr}`);
const contract = JSON.parse(dumped.stdout);

const program = ts.createProgram([bridgeFile], { strict: true, noEmit: true, target: ts.ScriptTarget.ES2022 });
const checker = program.getTypeChecker();
const source = program.getSourceFile(bridgeFile);
const declared = (name) => {
  const node = source.statements.find((s) => ts.isInterfaceDeclaration(s) && s.name.text === name);
  if (!node) throw new Error(`${bridgeFile} declares no interface ${name}`);
  return checker.getTypeAtLocation(node);
};

// What a backend argument type may be on the page.
const accepts = {
  string: (t) => checker.isTypeAssignableTo(t, checker.getStringType()),
  u16: (t) => checker.isTypeAssignableTo(t, checker.getNumberType()),
  bytes: (t) => checker.typeToString(t) === "number[]",
  "string[]": (t) => checker.typeToString(t) === "string[]",
  object: (t) => (t.flags & ts.TypeFlags.Object) !== 0 && !checker.isArrayType(t),
};

const problems = [];
const page = new Map(
  checker.getPropertiesOfType(declared("Commands")).map((p) => [p.name, checker.getTypeOfSymbolAtLocation(p, source)]),
);
const backend = new Map(contract.commands.map((c) => [c.name, c]));
for (const name of backend.keys()) if (!page.has(name)) problems.push(`${name}: the page's command map lacks it`);
for (const name of page.keys()) if (!backend.has(name)) problems.push(`${name}: the backend has no such command`);
for (const [name, entry] of page) {
  const c = backend.get(name);
  if (!c) continue;
  const argsSymbol = checker.getPropertyOfType(entry, "args");
  const args = argsSymbol ? checker.getTypeOfSymbolAtLocation(argsSymbol, source) : null;
  const props = new Map(
    (args ? checker.getPropertiesOfType(args) : []).map((p) => [p.name, checker.getTypeOfSymbolAtLocation(p, source)]),
  );
  const keys = new Set(c.args.map((a) => a.key));
  for (const a of c.args) {
    const t = props.get(a.key);
    if (!t) problems.push(`${name}: the page sends no \`${a.key}\``);
    else if (!accepts[a.type](t))
      problems.push(`${name}: \`${a.key}\` is ${a.type} but the page sends ${checker.typeToString(t)}`);
  }
  for (const key of props.keys()) if (!keys.has(key)) problems.push(`${name}: the backend reads no \`${key}\``);
}
const events = checker.getPropertiesOfType(declared("ShellEvents")).map((p) => p.name);
for (const e of contract.events) if (!events.includes(e)) problems.push(`event ${e}: the page's event map lacks it`);
for (const e of events) if (!contract.events.includes(e)) problems.push(`event ${e}: the backend sends no such event`);

if (problems.length > 0) {
  console.error("The page's command contract differs from the backend's:\n  " + problems.join("\n  "));
  process.exit(1);
}
console.log(`${page.size} commands and ${events.length} events agree`);
