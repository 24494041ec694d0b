// window.__SHELL__.os: the page-side interface of the system-information service, one function per command,
// each taking the command's argument object and returning the promise of its answer.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__define_service("os", [
    "arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"
  ]);
})();
