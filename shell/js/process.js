// window.__SHELL__.process: the page-side functions of the process control service, one entry per
// command of its native table (api.js makes them).
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__declare("process", [
    // Ends the application after its exit work (stores saved), with `code` (0 to 255, default
    // 0) as its exit status.
    { command: "exit", args: ["code?"] },
    { command: "restart" }
  ]);
})();
