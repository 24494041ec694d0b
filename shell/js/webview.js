// window.__SHELL__.webview: the page-side functions of the web view service, one entry per command
// of its native table (api.js makes them). The table offers no command yet.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__declare("webview", []);
})();
