// The page-side declaration tables, read by running each service script and the plain entries
// against a stand-in page API that records what they declare. Run as a program, it prints the command keys of each
// service as JSON, {"<service>": ["<command>", ...]}, for the test that holds them against the
// native tables; with --arguments, what argumentTables() gives.
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

export const jsDir = new URL("../../shell/js/", import.meta.url);
// The plain entries of every service, which the build makes from the native command tables.
export const plainEntries = "page_entries.js";
const plainEntriesFile = process.env.DOVRIN_PAGE_ENTRIES || fileURLToPath(new URL("../../build/context/page_entries.js", import.meta.url));
export const script = (name) => readFileSync(name === plainEntries ? plainEntriesFile : new URL(name, jsDir), "utf8");

// The scripts of the services that write part of their page side by hand, one per service, each
// named after it; then the plain entries, which make every service's member.
export const handWrittenScripts = readdirSync(jsDir)
  .filter((name) => name.endsWith(".js") && !["core.js", "api.js", "relay.js"].includes(name))
  .sort();
export const serviceScripts = [...handWrittenScripts, plainEntries];

// {service: [entry, ...]}, every entry as declared; fails on a script that declares anything but
// its own service, once.
export function declaredEntries() {
  const tables = {};
  for (const file of handWrittenScripts) {
    const declared = [];
    const standIn = new Proxy(
      { __declare: (service, entries) => declared.push([service, entries]) },
      { get: (target, key) => (key in target ? target[key] : function standIn() {}) }
    );
    const context = vm.createContext({ __SHELL__: standIn });
    context.window = context;
    vm.runInContext(script(file), context);
    if (declared.length !== 1 || `${declared[0][0]}.js` !== file)
      throw new Error(`${file} must declare its own service once, declared ${JSON.stringify(declared.map((d) => d[0]))}`);
    const [service, entries] = declared[0];
    tables[service] = entries.map((e) => Object.assign({ byHand: true }, e));
  }
  let plain = null;
  const standIn = { __plain: (table) => (plain = table) };
  const context = vm.createContext({ __SHELL__: standIn });
  context.window = context;
  vm.runInContext(script(plainEntries), context);
  if (!plain) throw new Error(`${plainEntries} hands no entries to the page API`);
  for (const [service, entries] of Object.entries(plain)) tables[service] = entries.concat(tables[service] || []);
  return tables;
}

// {service: [entry, ...]}, the entries of commands as JSON (functions left out).
export function declarations() {
  return Object.fromEntries(Object.entries(declaredEntries()).map(([service, entries]) =>
    [service, JSON.parse(JSON.stringify(entries.filter((e) => e.command)))]));
}

// What each entry of a command says about the arguments that its function sends, for the test
// that holds them against the native argument records: {service: {classes: {Class: keyMember},
// entries: [{command, of, args, rest, options, bases, nest, internal, byHand, ownFunction}]}};
// byHand: the entry is a service script's; ownFunction: the entry's function is its own, not
// made by api.js.
export function argumentTables() {
  return Object.fromEntries(Object.entries(declaredEntries()).map(([service, entries]) => {
    const classes = {};
    for (const e of entries) if (e["class"]) classes[e["class"]] = e.key;
    const commands = entries.filter((e) => e.command).map((e) => ({
      command: e.command, of: e.of === undefined ? [] : [].concat(e.of), args: e.args || [], rest: e.rest || null,
      options: e.options || [], bases: e.bases || {}, nest: e.nest || null, internal: !!e.internal,
      byHand: !!e.byHand, ownFunction: !!(e.fn || e.build)
    }));
    return [service, { classes, entries: commands }];
  }));
}

if (process.argv[1] === fileURLToPath(import.meta.url) && process.argv[2] === "--arguments") {
  process.stdout.write(JSON.stringify(argumentTables()) + "\n");
} else if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const keys = Object.fromEntries(Object.entries(declarations()).map(([s, entries]) => [s, entries.filter((e) => e.command).map((e) => e.command)]));
  process.stdout.write(JSON.stringify(keys) + "\n");
}
