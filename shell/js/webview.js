// window.__SHELL__.webview: what the page side of the web view service writes by hand (its plain
// functions are made from the native table). A Webview object stands for a web view by its label;
// getCurrentWebview() gives the calling page's, labelled as the shell told this web view (null,
// the calling web view to the native side, where it told none). new WebviewWindow(label, options)
// asks for a window with its own web view at once; its `created` promise resolves with the new
// window's Window object, or rejects with the reason.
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
        var place = api.__place();
        return objectOf("Webview", place ? place.webview : null);
      };
    } },
    { constant: "WebviewWindow", value: WebviewWindow }
  ]);
})();
