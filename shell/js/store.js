// window.__SHELL__.store: the page-side interface of the key-value store, one function per command,
// each taking the command's argument object and returning the promise of its answer.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__define_service("store", [
    "clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
    "reset", "save", "set", "values"
  ]);
})();
