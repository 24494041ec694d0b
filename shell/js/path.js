// window.__SHELL__.path: the page-side functions of the path service, one entry per command of
// its native table (api.js makes them). POSIX path texts, worked out natively.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__declare("path", [
    { command: "basename", args: ["path"] },
    { command: "dirname", args: ["path"] },
    { command: "extname", args: ["path"] },
    { command: "is_absolute", args: ["path"] },
    { command: "join", rest: "paths" },
    { command: "normalize", args: ["path"] },
    { command: "resolve", rest: "paths" },
    // `directory` names a folder ("appdata", "home", ...); `path`, relative, is joined to it.
    { command: "resolve_directory", args: ["directory", "path?"] }
  ]);
})();
