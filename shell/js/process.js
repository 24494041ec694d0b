// window.__SHELL__.process: the page-side interface of the process control service.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__define_service("process", ["exit", "restart"], {
    // Ends the application after its exit work (stores saved), with `code` (0 to 255, default 0)
    // as its exit status.
    exit: function (code) {
      return api.invoke("plugin:process|exit", { code: code });
    },
    // Ends the application and starts it anew.
    restart: function () {
      return api.invoke("plugin:process|restart", {});
    }
  });
})();
