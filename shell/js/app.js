// window.__SHELL__.app: the page-side functions of the application service, one entry per command
// of its native table (api.js makes them). registerListener listens for the application's own
// events ("theme-changed"), through the page's one registry of handlers.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__declare("app", [
    { command: "name", name: "getName" },
    { command: "version", name: "getVersion" },
    { command: "identifier", name: "getIdentifier" },
    { command: "shell_version", name: "getShellVersion" },
    { command: "bundle_type", name: "getBundleType" },
    { command: "supports_multiple_windows" },
    // An Image of the image service, or null.
    { command: "default_window_icon", answer: "image.Image" },
    { command: "app_hide", name: "hide" },
    { command: "app_show", name: "show" },
    // "light", "dark", or null for the system's.
    { command: "set_app_theme", name: "setTheme", args: ["theme"] },
    // Resolves with the function that stops listening.
    { command: "register_listener", args: ["event", "handler"], fn: function (event, handler) {
      if (typeof event !== "string") return Promise.reject("app.registerListener(event, handler): event must be a text");
      return api.listen("app://" + event, handler);
    } },
    { command: "remove_listener", args: ["event", "id"], fn: function (event, id) {
      return api.unlisten("app://" + event, id);
    } }
  ]);
})();
