// window.__SHELL__.resources: the page-side functions of the resource service, one entry per
// command of its native table (api.js makes them). A resource object's close() calls close here.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__declare("resources", [{ command: "close", args: ["rid"] }]);
})();
