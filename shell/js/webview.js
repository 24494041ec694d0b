// window.__SHELL__.webview: the page-side functions of the web view service, one entry per command
// of its native table (api.js makes them). A Webview object stands for a web view by its label;
// the one of getCurrentWebview() has the label null, which the native side reads as the calling
// web view. new WebviewWindow(label, options) asks for a window with its own web view at once;
// its `created` promise resolves with the new window's Window object, or rejects with the reason.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;

  function WebviewWindow(label, options) {
    if (!(this instanceof WebviewWindow))
      throw new TypeError("WebviewWindow is a constructor: use new WebviewWindow(label, options)");
    Object.defineProperty(this, "label", { value: label, enumerable: true });
    var created = api.webview.createWebviewWindow(label, options);
    // A failure that nobody awaits is seen through `created`, not as an unhandled rejection.
    created.catch(function () {});
    Object.defineProperty(this, "created", { value: created });
    Object.freeze(this);
  }

  api.__declare("webview", [
    { "class": "Webview", key: "label" },
    { name: "getCurrentWebview", build: function (objectOf) {
      return function getCurrentWebview() {
        return objectOf("Webview", null);
      };
    } },
    { command: "get_all_webviews", name: "getAllWebviews", answer: "Webview[]" },
    // In the window named (null: the caller's), at a place of its content; logical pixels unless
    // the option says "physical".
    { command: "create_webview", args: ["windowLabel", "label", "url", "x", "y", "width", "height"],
      options: ["unit"], answer: "Webview" },
    // The members of a window configuration, "url" among them.
    { command: "create_webview_window", args: ["label", "options?"], answer: "window.Window" },
    { constant: "WebviewWindow", value: WebviewWindow },
    { command: "webview_position", name: "position", of: "Webview" },
    { command: "webview_size", name: "size", of: "Webview" },
    { command: "set_webview_position", name: "setPosition", of: "Webview", args: ["x", "y"], options: ["unit"] },
    { command: "set_webview_size", name: "setSize", of: "Webview", args: ["width", "height"], options: ["unit"] },
    { command: "set_webview_focus", name: "setFocus", of: "Webview" },
    { command: "set_webview_zoom", name: "setZoom", of: "Webview", args: ["value"] },
    // "#rgb", "#rrggbb", "#rrggbbaa" or [r, g, b] / [r, g, b, a] bytes.
    { command: "set_webview_background_color", name: "setBackgroundColor", of: "Webview", args: ["color"] },
    { command: "print", of: "Webview" },
    { command: "internal_toggle_devtools", name: "toggleDevtools", of: "Webview" },
    { command: "clear_all_browsing_data" }
  ]);
})();
