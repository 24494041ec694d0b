// window.__SHELL__.http: the page-side interface of the page fetch service. Its native table offers no
// command yet, so neither does this member.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__define_service("http", []);
})();
