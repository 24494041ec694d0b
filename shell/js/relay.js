// The relay between a frame's page API (shell/js/core.js) and the native bridge. It runs in the
// shell's own script world, in every frame, before the page's scripts: the page's scripts can
// neither see its message handler nor change what it reads.
//
// Page -> relay: the DOM event "shell-call" on this frame's document, cancelable, detail a JSON
//   text {"id":<call number>,"cmd":<name>,"args":<value>} or {"id":...,"cmd":...,"bytes":<base64>}.
//   The relay takes a call by cancelling its event, so that the page API knows at once when no
//   relay took it.
// Relay -> native: window.webkit.messageHandlers.shell.postMessage(<JSON text>) with
//   {"cmd":<name>,"url":<this frame's location.href>,"main":<main frame>,"doc":<document token>,
//    "args"|"bytes":...}; the address and the token are this world's own and never taken from the
//   page. The promise that postMessage returns resolves with the answer, [<ok>,<value>] (its JSON
//   text, or the value itself); for a bytes answer it rejects with the message "shell-bytes:"
//   followed by the bytes' base64 text (the engine carries a failure message faster than a value).
// Relay -> native, a note (no answer is awaited): {"note":"gone","url":...,"main":...,"doc":<token>}
//   when a document that made calls ends. The document token is drawn at random for each
//   document, and anew when one comes back from the back-forward cache: resources belong to it.
//   A document that never calls sends nothing, so that a page without page calls costs the
//   application no message at all.
// Relay -> page: the DOM event "shell-answer", detail the JSON text [<call number>,<ok>,<value>],
//   or for bytes "b<call number>:<base64>".
// Native -> relay -> page (events): the native side runs window.__shellRelay.event(<delivery>)
//   in this world of the main frame; the page receives the DOM event "shell-event" with the
//   delivery as JSON text, [<name>,[<registration id>,<handler number>,...],<payload text>].
//   An event for one document comes as window.__shellRelay.event(<delivery>,<document token>)
//   and is handed on only while that document is this frame's.
//
// When a document ends must not be for its page to decide. It ends at its pagehide, which the
// relay hears first: its capturing listener on the window is registered before any page script,
// and no page script can reach it to remove it. Calls made after that (from the page's own
// pagehide or unload listeners) are refused at once. It ends too when its root element is
// removed, as document.open() does: document.open() also erases every event listener of the
// document and the window, the relay's among them, and a listener added again would come after
// the page's own. From then on the relay takes no call of the document (and the page API fails
// its calls at once). A MutationObserver, which document.open() leaves in place, sees the root
// element go.
(function () {
  "use strict";
  if (window.__shellRelay) return;

  var doc = document;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var native = handlers && handlers.shell;
  var bytesPrefix = "shell-bytes:";

  function newToken() {
    var words = window.crypto.getRandomValues(new Uint32Array(4));
    var text = "";
    for (var i = 0; i < words.length; i++) text += ("00000000" + words[i].toString(16)).slice(-8);
    return text;
  }
  var token = newToken();
  var called = false;  // this document has made a call, and may hold resources
  var hidden = false;  // its pagehide came: until it is shown again, it makes no call
  var ended = false;   // its root element went: it takes no call again

  function note(kind) {
    if (!native) return;
    var message = { note: kind, url: String(window.location.href), main: window === window.top, doc: token };
    try {
      Promise.resolve(native.postMessage(JSON.stringify(message))).catch(function () {});
    } catch (_) {
      // A document on its way out may find the bridge gone; nothing waits for the note.
    }
  }

  // What the document holds goes now.
  function end() {
    if (called) note("gone");
    called = false;
  }

  function toPage(type, detail) {
    doc.dispatchEvent(new CustomEvent(type, { detail: detail }));
  }

  function answer(id, reply) {
    if (typeof reply === "string" && (reply.indexOf("[true,") === 0 || reply.indexOf("[false,") === 0)) {
      toPage("shell-answer", "[" + id + "," + reply.slice(1));
      return;
    }
    if (Array.isArray(reply) && typeof reply[0] === "boolean") {
      toPage("shell-answer", JSON.stringify([id, reply[0], reply[1]]));
      return;
    }
    fail(id, "the native bridge gave an answer that cannot be read");
  }

  function fail(id, message) {
    toPage("shell-answer", JSON.stringify([id, false, message]));
  }

  doc.addEventListener("shell-call", function (e) {
    var call;
    try {
      call = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    // Not taken once the document ended: the page API says why.
    if (ended || !call || typeof call !== "object" || !Number.isSafeInteger(call.id)) return;
    e.preventDefault();
    var id = call.id;
    if (hidden) return fail(id, "the page API is cut off in this document: its pagehide came, it is going away");
    if (typeof call.cmd !== "string") return fail(id, "the command name must be a text");

    var message = { cmd: call.cmd, url: String(window.location.href), main: window === window.top, doc: token };
    called = true;
    if (call.bytes !== undefined) {
      if (typeof call.bytes !== "string") return fail(id, "bytes must travel as a base64 text");
      message.bytes = call.bytes;
    } else {
      message.args = call.args === undefined ? {} : call.args;
    }
    if (!native) return fail(id, "the native bridge is not available in this frame");
    var sent;
    try {
      sent = Promise.resolve(native.postMessage(JSON.stringify(message)));
    } catch (error) {
      return fail(id, String((error && error.message) || error));
    }
    sent.then(
      function (reply) {
        answer(id, reply);
      },
      function (error) {
        var message = String((error && error.message) || error);
        if (message.indexOf(bytesPrefix) === 0) toPage("shell-answer", "b" + id + ":" + message.slice(bytesPrefix.length));
        else fail(id, message);
      }
    );
  });

  // Only the browser's own events count: a page that dispatches one of its own changes nothing.
  window.addEventListener(
    "pagehide",
    function (e) {
      if (!e.isTrusted) return;
      end();
      hidden = true;
    },
    true
  );
  window.addEventListener(
    "pageshow",
    function (e) {
      // Back from the back-forward cache: what the document held went when it was hidden.
      if (!e.isTrusted || !e.persisted) return;
      token = newToken();
      called = false;
      hidden = false;
    },
    true
  );
  // The document's only element child is its root element.
  var rootWatch = new MutationObserver(function (records) {
    var removed = records.some(function (r) {
      return Array.prototype.some.call(r.removedNodes, function (node) {
        return node.nodeType === 1;
      });
    });
    if (!removed) return;
    ended = true;
    rootWatch.disconnect();
    end();
  });
  rootWatch.observe(doc, { childList: true });

  Object.defineProperty(window, "__shellRelay", {
    value: Object.freeze({
      event: function (delivery, doc) {
        if (doc !== undefined && doc !== token) return;
        toPage("shell-event", JSON.stringify(delivery));
      }
    })
  });
})();
