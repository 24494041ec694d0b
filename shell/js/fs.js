// window.__SHELL__.fs: the page-side interface of the file-system service. Its native table offers no
// command yet, so neither does this member.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__define_service("fs", []);
})();
