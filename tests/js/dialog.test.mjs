// The page side of the dialog service (shell/js/dialog.js) over a recording invoke: what each
// function sends, and what it refuses before any call.
import { test } from "node:test";
import assert from "node:assert/strict";
import vm from "node:vm";
import { script, serviceScripts } from "./page_table.mjs";

function page() {
  const sent = [];
  const context = vm.createContext({});
  context.window = context;
  const invoke = (cmd, args) => {
    sent.push([cmd, JSON.parse(JSON.stringify(args))]);
    return Promise.resolve(null);
  };
  context.__SHELL__ = { invoke, listen() {}, unlisten() {}, emit() {}, emitTo() {} };
  vm.runInContext(script("api.js"), context);
  for (const s of serviceScripts) vm.runInContext(script(s), context);
  return { dialog: context.__SHELL__.dialog, sent };
}

test("dialog functions send their options under the native names", async () => {
  const { dialog, sent } = page();
  const filters = [{ name: "Text", extensions: ["txt", "md"] }];
  const calls = [
    [() => dialog.open(), "plugin:dialog|open", { options: {} }],
    [() => dialog.open({ multiple: true, directory: false, filters, title: undefined }), "plugin:dialog|open",
      { options: { multiple: true, directory: false, filters } }],
    [() => dialog.save({ defaultPath: "/tmp/a.txt", canCreateDirectories: true }), "plugin:dialog|save",
      { options: { defaultPath: "/tmp/a.txt", canCreateDirectories: true } }],
    [() => dialog.message("Saved"), "plugin:dialog|message", { message: "Saved" }],
    [() => dialog.message("Saved", "Notes"), "plugin:dialog|message", { message: "Saved", title: "Notes" }],
    [() => dialog.message("Failed", { kind: "error", okLabel: "Close" }), "plugin:dialog|message",
      { message: "Failed", kind: "error", okLabel: "Close" }],
    [() => dialog.ask("Go on?", { yesLabel: "Go", noLabel: "Stop" }), "plugin:dialog|ask",
      { message: "Go on?", yesLabel: "Go", noLabel: "Stop" }],
    [() => dialog.confirm("Delete?", "Files"), "plugin:dialog|confirm", { message: "Delete?", title: "Files" }],
    [() => dialog.confirm("Delete?", { okLabel: "Delete", cancelLabel: "Keep", kind: "warning" }), "plugin:dialog|confirm",
      { message: "Delete?", okLabel: "Delete", cancelLabel: "Keep", kind: "warning" }]
  ];
  for (const [call] of calls) await call();
  assert.deepEqual(sent, calls.map(([, cmd, args]) => [cmd, args]));
});

test("dialog functions refuse bad options and arity before any call", async () => {
  const { dialog, sent } = page();
  const cases = [
    [() => dialog.open({ multi: true }),
      'dialog.open({title, defaultPath, filters, canCreateDirectories, multiple, directory}): unknown option "multi", expected title, defaultPath, filters, canCreateDirectories, multiple, directory'],
    [() => dialog.save("a.txt"), "dialog.save({title, defaultPath, filters, canCreateDirectories}): the options must be an object"],
    [() => dialog.save({}, {}), "dialog.save({title, defaultPath, filters, canCreateDirectories}): takes at most 1 argument, was given 2"],
    [() => dialog.message(), "dialog.message(message, title | {title, kind, okLabel}): message is missing"],
    [() => dialog.ask("q", { okLabel: "x" }),
      'dialog.ask(message, title | {title, kind, yesLabel, noLabel}): unknown option "okLabel", expected title, kind, yesLabel, noLabel'],
    [() => dialog.confirm("q", "t", {}), "dialog.confirm(message, title | {title, kind, okLabel, cancelLabel}): takes at most 2 arguments, was given 3"]
  ];
  for (const [call, text] of cases) await assert.rejects(call(), (e) => e === text, text);
  assert.deepEqual(sent, []);
});
