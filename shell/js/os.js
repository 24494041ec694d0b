// window.__SHELL__.os: the page-side interface of the system-information service. Every function
// takes nothing and returns the promise of its answer.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  var commands = ["arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"];
  var member = {};
  commands.forEach(function (command) {
    member[command] = function () {
      return api.invoke("plugin:os|" + command, {});
    };
  });
  api.__define_service("os", commands, member);
})();
