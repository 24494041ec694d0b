// window.__SHELL__.image: the page-side functions of the image service, one entry per command of
// its native table (api.js makes them). Image.new, Image.fromBytes and Image.fromPath give an
// Image object, whose methods send its resource id; a command that takes an image (a window's
// setIcon) takes such an object or the bytes of an image file.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__declare("image", [
    { command: "new", name: "Image.new", args: ["rgba", "width", "height"], answer: "Image" },
    { command: "from_bytes", name: "Image.fromBytes", args: ["bytes"], answer: "Image" },
    // A path as the file-system functions take it: absolute, or relative to `baseDir`.
    { command: "from_path", name: "Image.fromPath", args: ["path"], options: ["baseDir"], bases: { path: "baseDir" },
      answer: "Image" },
    { command: "rgba", of: "Image" },
    { command: "size", of: "Image" }
  ]);
})();
