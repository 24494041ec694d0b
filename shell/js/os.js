// window.__SHELL__.os: the page-side functions of the system-information service, one entry per
// command of its native table (api.js makes them). Every function takes nothing.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__declare("os", [
    { command: "arch" },
    { command: "exe_extension" },
    { command: "family" },
    { command: "hostname" },
    { command: "locale" },
    { command: "os_type" },
    { command: "platform" },
    { command: "version" }
  ]);
})();
