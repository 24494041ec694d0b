// The page-side declaration tables, read by running each service script against a stand-in page
// API that records what the script declares. Run as a program, it prints the command keys of each
// service as JSON, {"<service>": ["<command>", ...]}, for the test that holds them against the
// native tables.
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

export const jsDir = new URL("../../shell/js/", import.meta.url);
export const script = (name) => readFileSync(new URL(name, jsDir), "utf8");

// One script per service, each named after it.
export const serviceScripts = readdirSync(jsDir)
  .filter((name) => name.endsWith(".js") && !["core.js", "api.js", "relay.js"].includes(name))
  .sort();

// {service: [entry, ...]}; fails on a script that declares anything but its own service, once.
export function declarations() {
  const tables = {};
  for (const file of serviceScripts) {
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
    tables[service] = JSON.parse(JSON.stringify(entries.filter((e) => e.command)));
  }
  return tables;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const keys = Object.fromEntries(Object.entries(declarations()).map(([s, entries]) => [s, entries.filter((e) => e.command).map((e) => e.command)]));
  process.stdout.write(JSON.stringify(keys) + "\n");
}
