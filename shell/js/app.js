// window.__SHELL__.app: what the page side of the application service writes by hand (its plain
// functions are made from the native table). registerListener listens for the application's own
// events ("theme-changed"), through the page's one registry of handlers.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__declare("app", [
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
