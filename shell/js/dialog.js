// window.__SHELL__.dialog: the page-side interface of the dialog service, one function per command,
// each taking the command's argument object and returning the promise of its answer.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__define_service("dialog", [
    "ask", "confirm", "message", "open", "save"
  ]);
})();
