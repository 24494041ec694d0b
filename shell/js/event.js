// window.__SHELL__.event: the page-side functions of the event service (also at the top of
// window.__SHELL__), written by hand. Their bodies are core.js's own, since listening keeps the page's handlers
// there, beside the delivery of events.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;
  api.__declare("event", [
    { command: "emit", args: ["event", "payload?"], fn: api.emit },
    { command: "emit_to", args: ["target", "event", "payload?"], fn: api.emitTo },
    { command: "listen", args: ["event", "handler"], options: ["target"], fn: api.listen },
    { command: "unlisten", args: ["event", "eventId"], fn: api.unlisten }
  ]);
})();
