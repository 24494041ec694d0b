// window.__SHELL__.http: the page-side interface of the page fetch service, one function per command,
// each taking the command's argument object and returning the promise of its answer.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__define_service("http", [
    "fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"
  ]);
})();
