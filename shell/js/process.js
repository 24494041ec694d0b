// window.__SHELL__.process: the page-side interface of the process control service, one function per command,
// each taking the command's argument object and returning the promise of its answer.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__define_service("process", [
    "exit", "restart"
  ]);
})();
