// window.__SHELL__.store: the page-side functions of the key-value store, one entry per command of
// its native table (api.js makes them). Store.load and Store.get give a Store object, whose
// methods send its resource id.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__declare("store", [
    { command: "load", name: "Store.load", args: ["path"], answer: "Store" },
    { command: "get_store", name: "Store.get", args: ["path"], answer: "Store" },
    { command: "clear", of: "Store" },
    { command: "delete", of: "Store", args: ["key"] },
    { command: "entries", of: "Store" },
    { command: "get", of: "Store", args: ["key"], answer: "lookup" },
    { command: "has", of: "Store", args: ["key"] },
    { command: "keys", of: "Store" },
    { command: "length", of: "Store" },
    { command: "reload", of: "Store" },
    { command: "reset", of: "Store" },
    { command: "save", of: "Store" },
    { command: "set", of: "Store", args: ["key", "value"] },
    { command: "values", of: "Store" }
  ]);
})();
