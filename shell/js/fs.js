// window.__SHELL__.fs: the page-side interface of the file-system service, one function per command,
// each taking the command's argument object and returning the promise of its answer.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__define_service("fs", [
    "copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
    "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
    "remove", "rename", "seek", "size", "stat", "truncate", "unwatch", "watch", "write",
    "write_file", "write_text_file"
  ]);
})();
