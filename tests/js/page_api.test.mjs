// The service members made from the page-side tables (shell/js/api.js and the service scripts),
// over a recording invoke: what each function sends, what it gives back, what it refuses before
// any call, and the resource objects.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";
import { declarations, script, serviceScripts } from "./page_table.mjs";

// A page whose invoke records each call and answers with `answer(cmd, args)`.
function page(answer = () => null) {
  const sent = [];
  const context = vm.createContext({});
  context.window = context;
  const invoke = (cmd, args) => {
    sent.push([cmd, JSON.parse(JSON.stringify(args))]);
    try {
      return Promise.resolve(answer(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  context.__SHELL__ = { invoke, listen() {}, unlisten() {}, emit() {}, emitTo() {} };
  vm.runInContext(script("api.js"), context);
  for (const s of serviceScripts) vm.runInContext(script(s), context);
  return { api: context.__SHELL__, sent, context };
}

const plain = (v) => JSON.parse(JSON.stringify(v));

test("functions send their native command with the positional values under the native names", async () => {
  const { api, sent } = page();
  // A service of the test's own, for the options object.
  api.__declare("demo", [{ command: "read_text_file", args: ["path"], options: ["baseDir", "encoding"] }]);
  const calls = [
    [() => api.path.basename("a/b.txt"), "plugin:path|basename", { path: "a/b.txt" }],
    [() => api.path.isAbsolute("/x"), "plugin:path|is_absolute", { path: "/x" }],
    [() => api.path.join("a", "/b", "c"), "plugin:path|join", { paths: ["a", "/b", "c"] }],
    [() => api.path.resolve(), "plugin:path|resolve", { paths: [] }],
    [() => api.path.resolveDirectory("appdata", "s.json"), "plugin:path|resolve_directory", { directory: "appdata", path: "s.json" }],
    [() => api.path.resolveDirectory("home"), "plugin:path|resolve_directory", { directory: "home" }],
    [() => api.os.exeExtension(), "plugin:os|exe_extension", {}],
    [() => api.os.osType(), "plugin:os|os_type", {}],
    [() => api.process.exit(7), "plugin:process|exit", { code: 7 }],
    [() => api.process.exit(), "plugin:process|exit", {}],
    [() => api.process.restart(), "plugin:process|restart", {}],
    [() => api.resources.close(4), "plugin:resources|close", { rid: 4 }],
    [() => api.demo.readTextFile("a.txt"), "plugin:demo|read_text_file", { path: "a.txt" }],
    [() => api.demo.readTextFile("a.txt", { baseDir: "appdata", encoding: undefined }), "plugin:demo|read_text_file",
      { path: "a.txt", baseDir: "appdata" }],
    [() => api.demo.readTextFile("a.txt", null), "plugin:demo|read_text_file", { path: "a.txt" }],
    // Values go as they are: the native side checks their types.
    [() => api.path.basename(5), "plugin:path|basename", { path: 5 }]
  ];
  for (const [call] of calls) await call();
  assert.deepEqual(sent, calls.map(([, cmd, args]) => [cmd, args]));
});

test("wrong arity, a missing value and bad options reject with a text before any call", async () => {
  const { api, sent } = page();
  api.__declare("demo", [
    { command: "read_text_file", args: ["path"], options: ["baseDir"] },
    { command: "plain", args: ["a", "b?"] }
  ]);
  const cases = [
    [() => api.path.basename(), "path.basename(path): path is missing"],
    [() => api.path.basename("a", "b"), "path.basename(path): takes at most 1 argument, was given 2"],
    [() => api.os.locale("ignored"), "os.locale(): takes no arguments, was given 1"],
    [() => api.path.resolveDirectory(undefined, "x"), "path.resolveDirectory(directory, path?): directory is missing"],
    [() => api.demo.plain("a", "b", {}), "demo.plain(a, b?): takes at most 2 arguments, was given 3"],
    [() => api.demo.readTextFile("a", "appdata"), "demo.readTextFile(path, {baseDir}): the options must be an object"],
    [() => api.demo.readTextFile("a", ["x"]), "demo.readTextFile(path, {baseDir}): the options must be an object"],
    [() => api.demo.readTextFile("a", { basedir: "x" }), 'demo.readTextFile(path, {baseDir}): unknown option "basedir", expected baseDir'],
    [() => api.demo.readTextFile("a", { path: "b" }), 'demo.readTextFile(path, {baseDir}): unknown option "path", expected baseDir']
  ];
  for (const [call, text] of cases) await assert.rejects(call(), (e) => e === text, text);
  assert.deepEqual(sent, []);
});

test("a path parameter takes its base folder from its option; `nest` puts the other options in one member", async () => {
  const { api, sent } = page();
  api.__declare("demo", [
    { command: "copy", args: ["from", "to"], options: ["fromBase", "toBase", "force"], bases: { from: "fromBase", to: "toBase" }, nest: "options" },
    { command: "load", args: ["path"], options: ["baseDir"], bases: { path: "baseDir" }, answer: (n) => n * 2 },
    { command: "touch", args: [], answer: "nothing" }
  ]);
  const calls = [
    [() => api.demo.copy("a", "/b"), { from: "a", to: "/b" }],
    [() => api.demo.copy("a", "b", { toBase: "appdata", force: true }), { from: "a", to: { path: "b", baseDir: "appdata" }, options: { force: true } }],
    [() => api.demo.copy("a", "b", { fromBase: "home", toBase: null, force: undefined }), { from: { path: "a", baseDir: "home" }, to: "b" }],
    [() => api.demo.load("x", { baseDir: "appcache" }), { path: { path: "x", baseDir: "appcache" } }]
  ];
  for (const [call] of calls) await call();
  assert.deepEqual(sent.map(([, args]) => args), calls.map(([, args]) => args));
  assert.equal(await api.demo.load("y"), 0);  // the answer null, turned by the entry's function
  const touched = sent.length;
  assert.equal(await api.demo.touch(), undefined);  // a command that answers nothing: not its null
  assert.equal(sent.length, touched + 1);
  sent.length = touched;

  // The file-system functions are such declarations, checked before any call.
  const count = sent.length;
  const refused = [
    [() => api.fs.readTextFile(), "fs.readTextFile(path, {baseDir}): path is missing"],
    [() => api.fs.mkdir("d", { recurse: true }), 'fs.mkdir(path, {recursive, mode, baseDir}): unknown option "recurse", expected recursive, mode, baseDir'],
    [() => api.fs.rename("a", "b", {}, 1), "fs.rename(oldPath, newPath, {oldPathBaseDir, newPathBaseDir}): takes at most 3 arguments, was given 4"],
    [() => api.image.Image.fromPath("a", "appdata"), "Image.fromPath(path, {baseDir}): the options must be an object"]
  ];
  for (const [call, text] of refused) await assert.rejects(call(), (e) => e === text, text);
  assert.equal(sent.length, count);
});

test("a Store carries its rid to every method, gives values as a page expects, and is one object per rid", async () => {
  const entries = { theme: "dark", none: null };
  const { api, sent } = page((cmd, args) => {
    if (cmd === "plugin:store|load") return args.path === "b.json" ? 9 : 5;
    if (cmd === "plugin:store|get_store") return args.path === "open.json" ? 5 : null;
    if (cmd === "plugin:store|get") return [entries[args.key] ?? null, args.key in entries];
    return null;
  });
  const { Store } = api.store;
  const store = await Store.load("a.json");
  assert.ok(store instanceof Store);
  assert.deepEqual(plain(store), { rid: 5 });
  assert.equal(await Store.load("a.json"), store);
  assert.equal(await Store.get("open.json"), store);
  assert.equal(await Store.get("closed.json"), null);
  const other = await Store.load("b.json");
  assert.notEqual(other, store);

  assert.equal(await store.get("theme"), "dark");
  assert.equal(await store.get("none"), null);
  assert.equal(await store.get("missing"), undefined);
  await store.set("k", { n: 1 });
  await other.delete("k");
  await store.length();
  assert.deepEqual(sent.slice(5), [
    ["plugin:store|get", { rid: 5, key: "theme" }],
    ["plugin:store|get", { rid: 5, key: "none" }],
    ["plugin:store|get", { rid: 5, key: "missing" }],
    ["plugin:store|set", { rid: 5, key: "k", value: { n: 1 } }],
    ["plugin:store|delete", { rid: 9, key: "k" }],
    ["plugin:store|length", { rid: 5 }]
  ]);
  // A value left out is refused, not sent as a missing key.
  await assert.rejects(store.set("k"), (e) => e === "store.set(key, value): value is missing");
  assert.equal(sent.length, 11);
});

test("close() lets go through resources close; a closed Store refuses calls, a new load gives a new object", async () => {
  const { api, sent } = page((cmd) => (cmd === "plugin:store|load" ? 5 : null));
  const { Store } = api.store;
  const store = await Store.load("a.json");
  assert.equal(await store.close(), null);
  assert.deepEqual(sent.at(-1), ["plugin:resources|close", { rid: 5 }]);
  const count = sent.length;
  await assert.rejects(store.keys(), (e) => e === "store.keys(): this Store is closed");
  await assert.rejects(store.close(), (e) => e === "store.close(): this Store is closed");
  assert.equal(sent.length, count);
  const again = await Store.load("a.json");
  assert.notEqual(again, store);
  await again.keys();
  assert.deepEqual(sent.at(-1), ["plugin:store|keys", { rid: 5 }]);
});

test("Store objects come only from the service, and methods only work on them", async () => {
  const { api, sent, context } = page(() => 5);
  const { Store } = api.store;
  assert.throws(() => new Store(), /Store objects come from the service's functions/);
  const store = await Store.load("a.json");
  const { set } = store;
  await assert.rejects(set("k", 1), (e) => e === "store.set(key, value): call it on a Store object");
  await assert.rejects(set.call({ rid: 5 }, "k", 1), (e) => e === "store.set(key, value): call it on a Store object");
  await assert.rejects(Store.prototype.close.call({ rid: 5 }), (e) => e === "close(): call it on a resource object");
  assert.equal(sent.length, 1);
  // Objects, class and members cannot be changed by the page.
  for (const code of ["store.rid = 6", "Store.load = null", "Store.prototype.set = null", "api.store.Store = null"])
    assert.throws(() => vm.runInContext(`"use strict"; ${code}`, Object.assign(context, { store, Store, api })), code);
});

test("every function of the tables has its entry in the reference", () => {
  const reference = readFileSync(new URL("../../docs/page-api.md", import.meta.url), "utf8").split("\n");
  const documented = (name) => reference.some((line) => /^(#|\|)/.test(line) && line.includes("`" + name + "("));
  const camel = (key) => key.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
  const missing = [];
  for (const [service, entries] of Object.entries(declarations())) {
    for (const e of entries.filter((entry) => !entry.internal)) {
      const name = e.name || camel(e.command);
      const owners = e.of ? [].concat(e.of).map((c) => c.charAt(0).toLowerCase() + c.slice(1) + "." + name) : null;
      for (const shown of owners || [name.includes(".") ? name : service + "." + name])
        if (!documented(shown)) missing.push(shown);
    }
  }
  assert.deepEqual(missing, []);
});
