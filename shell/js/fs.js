// window.__SHELL__.fs: the page-side interface of the file-system service. Required values are
// positional, options come last in one object; a path is absolute, or relative to the folder
// that the option `baseDir` names (one of `BaseDirectory`). Every function returns the promise
// of its answer (docs/page-api.md).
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

  var BaseDirectory = Object.freeze({
    AppConfig: "appconfig",
    AppData: "appdata",
    AppLocalData: "applocaldata",
    AppCache: "appcache",
    AppLog: "applog",
    Home: "home",
    Download: "download",
    Document: "document",
    Desktop: "desktop",
    Picture: "picture",
    Audio: "audio",
    Video: "video",
    Temp: "temp"
  });

  api.__define_service("fs", [
    "copy_file", "exists", "lstat", "mkdir", "read_dir", "read_text_file", "remove", "rename", "size", "stat",
    "truncate", "write_text_file"
  ], {
    BaseDirectory: BaseDirectory,
    stat: onPath("stat"),
    lstat: onPath("lstat"),
    exists: onPath("exists"),
    readDir: onPath("read_dir"),
    size: onPath("size"),
    readTextFile: onPath("read_text_file"),
    // options: recursive, mode, baseDir
    mkdir: function (path, options) {
      var o = opts(options);
      return call("mkdir", { path: located(path, o.baseDir), options: { recursive: o.recursive, mode: o.mode } });
    },
    // options: recursive, baseDir
    remove: function (path, options) {
      var o = opts(options);
      return call("remove", { path: located(path, o.baseDir), options: { recursive: o.recursive } });
    },
    // options: oldPathBaseDir, newPathBaseDir
    rename: function (oldPath, newPath, options) {
      var o = opts(options);
      return call("rename", {
        oldPath: located(oldPath, o.oldPathBaseDir),
        newPath: located(newPath, o.newPathBaseDir)
      });
    },
    // options: fromPathBaseDir, toPathBaseDir
    copyFile: function (fromPath, toPath, options) {
      var o = opts(options);
      return call("copy_file", {
        fromPath: located(fromPath, o.fromPathBaseDir),
        toPath: located(toPath, o.toPathBaseDir)
      });
    },
    // `len` defaults to 0; options: baseDir
    truncate: function (path, len, options) {
      return call("truncate", { path: located(path, opts(options).baseDir), len: len });
    },
    // options: append, create, createNew, mode, baseDir
    writeTextFile: function (path, data, options) {
      var o = opts(options);
      return call("write_text_file", {
        path: located(path, o.baseDir),
        data: data,
        options: { append: o.append, create: o.create, createNew: o.createNew, mode: o.mode }
      });
    }
  });
})();
