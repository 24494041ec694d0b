// window.__SHELL__.dialog: the page-side interface of the dialog service. Its native table offers no
// command yet, so neither does this member.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__define_service("dialog", []);
})();
