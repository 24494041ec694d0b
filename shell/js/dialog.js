// window.__SHELL__.dialog: the page-side functions of the dialog service, written by hand (api.js
// makes the member). open and save take one options object; message,
// ask and confirm take the message and then a title text or an options object. Each answers when
// its dialog closes.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;

  // The options as the native side takes them (only `names`), or the failure text.
  function optionsOf(signature, names, given) {
    if (given === undefined || given === null) return {};
    if (typeof given !== "object" || Array.isArray(given)) return signature + ": the options must be an object";
    var out = {};
    var keys = Object.keys(given);
    for (var i = 0; i < keys.length; i++) {
      if (names.indexOf(keys[i]) < 0)
        return signature + ": unknown option " + JSON.stringify(keys[i]) + ", expected " + names.join(", ");
      if (given[keys[i]] !== undefined) out[keys[i]] = given[keys[i]];
    }
    return out;
  }

  function withOptions(command, names) {
    var signature = "dialog." + command + "({" + names.join(", ") + "})";
    return function (options) {
      if (arguments.length > 1) return Promise.reject(signature + ": takes at most 1 argument, was given " + arguments.length);
      var o = optionsOf(signature, names, options);
      if (typeof o === "string") return Promise.reject(o);
      return api.invoke("plugin:dialog|" + command, { options: o });
    };
  }

  // message(message, titleOrOptions): a text as the second argument is the title.
  function withMessage(command, names) {
    var signature = "dialog." + command + "(message, title | {" + names.join(", ") + "})";
    return function (message, options) {
      if (arguments.length > 2) return Promise.reject(signature + ": takes at most 2 arguments, was given " + arguments.length);
      if (message === undefined) return Promise.reject(signature + ": message is missing");
      var o = typeof options === "string" ? { title: options } : optionsOf(signature, names, options);
      if (typeof o === "string") return Promise.reject(o);
      o.message = message;
      return api.invoke("plugin:dialog|" + command, o);
    };
  }

  var fileOptions = ["title", "defaultPath", "filters", "canCreateDirectories"];
  api.__declare("dialog", [
    { command: "ask", args: ["message", "title?"], options: ["title", "kind", "yesLabel", "noLabel"],
      fn: withMessage("ask", ["title", "kind", "yesLabel", "noLabel"]) },
    { command: "confirm", args: ["message", "title?"], options: ["title", "kind", "okLabel", "cancelLabel"],
      fn: withMessage("confirm", ["title", "kind", "okLabel", "cancelLabel"]) },
    { command: "message", args: ["message", "title?"], options: ["title", "kind", "okLabel"],
      fn: withMessage("message", ["title", "kind", "okLabel"]) },
    { command: "open", options: fileOptions.concat(["multiple", "directory"]),
      fn: withOptions("open", fileOptions.concat(["multiple", "directory"])) },
    { command: "save", options: fileOptions, fn: withOptions("save", fileOptions) }
  ]);
})();
