// window.__SHELL__.fs: the page-side functions of the file-system service, one entry per command
// of its native table (api.js makes the member). A path is absolute, or relative to the folder
// that the option `baseDir` names (one of `fs.BaseDirectory`); the native side takes such a path
// as {path, baseDir}, so these entries shape their arguments themselves (`fn`).
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;

  function call(command, args) {
    return api.invoke("plugin:fs|" + command, args);
  }
  // A path as the service takes it: the string, or the string with its base folder.
  function located(path, baseDir) {
    return baseDir === undefined || baseDir === null ? path : { path: path, baseDir: baseDir };
  }
  function opts(options) {
    return options || {};
  }
  function onPath(command) {
    return function (path, options) {
      return call(command, { path: located(path, opts(options).baseDir) });
    };
  }

  api.__declare("fs", [
    { constant: "BaseDirectory", value: {
      AppConfig: "appconfig", AppData: "appdata", AppLocalData: "applocaldata", AppCache: "appcache",
      AppLog: "applog", Home: "home", Download: "download", Document: "document", Desktop: "desktop",
      Picture: "picture", Audio: "audio", Video: "video", Temp: "temp"
    } },
    { command: "stat", args: ["path"], options: ["baseDir"], fn: onPath("stat") },
    { command: "lstat", args: ["path"], options: ["baseDir"], fn: onPath("lstat") },
    { command: "exists", args: ["path"], options: ["baseDir"], fn: onPath("exists") },
    { command: "read_dir", args: ["path"], options: ["baseDir"], fn: onPath("read_dir") },
    { command: "size", args: ["path"], options: ["baseDir"], fn: onPath("size") },
    { command: "read_text_file", args: ["path"], options: ["baseDir"], fn: onPath("read_text_file") },
    { command: "mkdir", args: ["path"], options: ["recursive", "mode", "baseDir"], fn: function (path, options) {
      var o = opts(options);
      return call("mkdir", { path: located(path, o.baseDir), options: { recursive: o.recursive, mode: o.mode } });
    } },
    { command: "remove", args: ["path"], options: ["recursive", "baseDir"], fn: function (path, options) {
      var o = opts(options);
      return call("remove", { path: located(path, o.baseDir), options: { recursive: o.recursive } });
    } },
    { command: "rename", args: ["oldPath", "newPath"], options: ["oldPathBaseDir", "newPathBaseDir"],
      fn: function (oldPath, newPath, options) {
        var o = opts(options);
        return call("rename", { oldPath: located(oldPath, o.oldPathBaseDir), newPath: located(newPath, o.newPathBaseDir) });
      } },
    { command: "copy_file", args: ["fromPath", "toPath"], options: ["fromPathBaseDir", "toPathBaseDir"],
      fn: function (fromPath, toPath, options) {
        var o = opts(options);
        return call("copy_file", { fromPath: located(fromPath, o.fromPathBaseDir), toPath: located(toPath, o.toPathBaseDir) });
      } },
    // `len` defaults to 0.
    { command: "truncate", args: ["path", "len?"], options: ["baseDir"], fn: function (path, len, options) {
      return call("truncate", { path: located(path, opts(options).baseDir), len: len });
    } },
    { command: "write_text_file", args: ["path", "data"], options: ["append", "create", "createNew", "mode", "baseDir"],
      fn: function (path, data, options) {
        var o = opts(options);
        return call("write_text_file", {
          path: located(path, o.baseDir),
          data: data,
          options: { append: o.append, create: o.create, createNew: o.createNew, mode: o.mode }
        });
      } }
  ]);
})();
