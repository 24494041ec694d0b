// window.__SHELL__.fs: what the page side of the file-system service writes by hand (its plain
// functions are made from the native table): the folder and seek-mode names, reading into the
// page's buffer, bytes and lines as the page takes them, and watching. A path is absolute, or
// relative to the folder that the option `baseDir` names (one of `fs.BaseDirectory`); the native
// side takes such a path as {path, baseDir}, and the other options under `options`.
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
  // The positional path of most commands, with its base folder in the option `baseDir`.
  var onePath = { path: "baseDir" };

  // A view of the bytes of a buffer (an ArrayBuffer or any view of one).
  function bytesOf(buffer) {
    if (ArrayBuffer.isView(buffer)) return new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
    if (Object.prototype.toString.call(buffer) === "[object ArrayBuffer]") return new Uint8Array(buffer);
    return null;
  }
  // The lines of a reader's stream, whose chunks are batches of lines, one at a time. Leaving a
  // for-await loop early cancels the stream, which closes the reader.
  function linesOf(stream) {
    var reader = null;
    var batch = [];
    var at = 0;
    var done = false;
    var lines = {
      next: function () {
        if (at < batch.length) return Promise.resolve({ value: batch[at++], done: false });
        if (done) return Promise.resolve({ value: undefined, done: true });
        reader = reader || stream.getReader();
        return reader.read().then(function (r) {
          if (r.done) {
            done = true;
            batch = [];
            return { value: undefined, done: true };
          }
          batch = r.value;
          at = 0;
          return lines.next();
        });
      },
      return: function (value) {
        done = true;
        batch = [];
        reader = reader || stream.getReader();
        return reader.cancel().then(function () {
          return { value: value, done: true };
        });
      }
    };
    lines[Symbol.asyncIterator] = function () {
      return this;
    };
    return lines;
  }

  // Listens before the watcher exists, so that no change is missed; the changes that come before
  // its id is known wait until it is.
  function watch(paths, callback, options) {
    if (typeof callback !== "function") return Promise.reject("fs.watch(paths, callback): the callback must be a function");
    var o = opts(options);
    var list = (Array.isArray(paths) ? paths : [paths]).map(function (p) {
      return located(p, o.baseDir);
    });
    var rid = null;
    var early = [];
    var stopped = false;
    function deliver(change) {
      if (!stopped && change.id === rid) callback({ kind: change.kind, paths: change.paths });
    }
    return api.listen("fs://watch", function (event) {
      if (rid === null) early.push(event.payload);
      else deliver(event.payload);
    }).then(function (unlisten) {
      return call("watch", { paths: list, options: { recursive: o.recursive, delayMs: o.delayMs } }).then(
        function (id) {
          rid = id;
          early.splice(0).forEach(deliver);
          return function () {
            if (stopped) return Promise.resolve();
            stopped = true;
            return Promise.all([unlisten(), call("unwatch", { rid: rid })]).then(function () {});
          };
        },
        function (error) {
          unlisten();
          throw error;
        }
      );
    });
  }

  api.__declare("fs", [
    { constant: "BaseDirectory", value: {
      AppConfig: "appconfig", AppData: "appdata", AppLocalData: "applocaldata", AppCache: "appcache",
      AppLog: "applog", Home: "home", Download: "download", Document: "document", Desktop: "desktop",
      Picture: "picture", Audio: "audio", Video: "video", Temp: "temp"
    } },
    { command: "read_file", args: ["path"], options: ["baseDir"], bases: onePath, answer: function (bytes) {
      return new Uint8Array(bytes);
    } },
    { constant: "SeekMode", value: { Start: 0, Current: 1, End: 2 } },
    // Reads into `buffer` from the position: the count of bytes read, or null at the end.
    { command: "read", of: "FileHandle", args: ["buffer"], fn: function (buffer) {
      var into = bytesOf(buffer);
      if (!into) return Promise.reject("fileHandle.read(buffer): the buffer must be an ArrayBuffer or a typed array");
      return call("read", { rid: this.rid, len: into.byteLength }).then(function (bytes) {
        into.set(new Uint8Array(bytes));
        return bytes.byteLength === 0 && into.byteLength > 0 ? null : bytes.byteLength;
      });
    } },
    // An async iterator of the file's lines, read in batches while the page iterates.
    { command: "read_text_file_lines", args: ["path"], options: ["baseDir"], bases: onePath, answer: function (rid) {
      return linesOf(api.__stream("plugin:fs|read_text_file_lines_next", rid));
    } },
    // Calls `callback({kind, paths})` for each change of the paths (one path or an array of
    // them); resolves with a function that stops the watch.
    { command: "watch", args: ["paths", "callback"], options: ["recursive", "delayMs", "baseDir"], fn: watch }
  ]);
})();
