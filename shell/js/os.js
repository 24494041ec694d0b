// window.__SHELL__.os: the page-side interface of the system-information service. Every function
// takes nothing and returns the promise of its answer.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  function withoutArguments(command) {
    return function () {
      return api.invoke("plugin:os|" + command, {});
    };
  }
  api.__define_service("os", [
    "arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"
  ], {
    arch: withoutArguments("arch"),
    exe_extension: withoutArguments("exe_extension"),
    family: withoutArguments("family"),
    hostname: withoutArguments("hostname"),
    locale: withoutArguments("locale"),
    os_type: withoutArguments("os_type"),
    platform: withoutArguments("platform"),
    version: withoutArguments("version")
  });
})();
