// The page API: window.__SHELL__, in every frame. `invoke(command, args)` calls a native command
// and returns a promise of its answer; `listen`, `unlisten`, `emit` and `emitTo` handle events.
// The services' members are made by api.js from the tables that the service scripts declare
// (docs/page-api.md).
//
// Calls leave as the DOM event "shell-call" on this frame's document, cancelable, with a JSON
// text as its detail: {"id":<call number>,"cmd":<name>,"args":<value>}. The shell's relay
// (shell/js/relay.js), in a script world of its own, takes a call by cancelling its event,
// carries it to the native bridge and answers with the DOM event "shell-answer", detail [<call
// number>,<true to resolve, false to reject>,<value>], or a list of such answers when several
// came together. Events arrive as "shell-event", detail
// [<name>,[<registration id>,<handler number>,...],<payload text>]. Details are texts because the
// page and the relay share the document but no script objects.
// Bytes (ArrayBuffers, typed arrays and DataViews) travel as bytes, through the byte port that
// the relay hands over: a call whose arguments hold bytes leaves as [<its JSON text, with null
// in the bytes' places and "parts":[[<path>,<length>],...]>, <an ArrayBuffer of all the bytes>];
// an answer of bytes arrives as [<call number>, <ArrayBuffer>]. Up to 8 KiB of bytes in all
// travel inline instead: the call leaves as usual, each part [<path>,<length>,<base64>].
//
// A call that no relay takes rejects at once, and so does every call once the document's root
// element is removed (document.open() removes it, and erases the listeners of both sides): the
// relay then ends the document, and calls still waiting reject too, since their answers could no
// longer reach them.
(function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__SHELL__")) return;

  var doc = document;
  var pending = new Map(); // call number -> {resolve, reject}
  var nextCall = 1;
  var handlers = new Map(); // handler number -> {event, fn}
  var handlerOfId = new Map(); // registration id -> handler number

  function isBytes(value) {
    var tag = Object.prototype.toString.call(value);
    return tag === "[object ArrayBuffer]" || tag === "[object SharedArrayBuffer]" || ArrayBuffer.isView(value);
  }

  function viewOf(bytes) {
    return ArrayBuffer.isView(bytes) ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength) : new Uint8Array(bytes);
  }

  // Arguments nested deeper than this are refused natively; bytes below it are not looked for.
  var deepest = 1024;

  // The bytes inside `value`: each one's path and value go to `found`, and `value` comes back
  // with null in their places (containers that hold bytes are copied, the caller's are kept).
  function takeBytes(value, path, found, open) {
    if (value === null || typeof value !== "object") return value;
    if (isBytes(value)) {
      found.push({ path: path.slice(), bytes: value });
      return null;
    }
    // A cycle is JSON.stringify's to refuse; a value's toJSON says what it stands for.
    if (path.length >= deepest || typeof value.toJSON === "function" || open.indexOf(value) >= 0) return value;
    open.push(value);
    var keys = Array.isArray(value) ? null : Object.keys(value);
    var count = keys ? keys.length : value.length;
    var copy = null;
    for (var i = 0; i < count; i++) {
      var key = keys ? keys[i] : i;
      var item = value[key];
      if (item === null || typeof item !== "object") continue;
      path.push(key);
      var taken = takeBytes(item, path, found, open);
      path.pop();
      if (taken !== item) {
        if (!copy) copy = keys ? Object.assign({}, value) : Array.prototype.slice.call(value);
        copy[key] = taken;
      }
    }
    open.pop();
    return copy || value;
  }

  // Up to this many bytes in all travel inline, as base64 in the call's text: a request less
  // (shell/core/bytes/bulk.hpp).
  var inlineLimit = 8192;

  function base64(view) {
    if (typeof view.toBase64 === "function") return view.toBase64();
    var text = "";
    for (var i = 0; i < view.length; i += 0x8000) text += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    return btoa(text);
  }

  var cutOff = "the page API is cut off in this document: document.open() or removing its root element ends it";
  var ended = false;

  // One buffer with all the bytes, copied now: the caller may change its own right after.
  function joinBytes(found) {
    var total = 0;
    for (var i = 0; i < found.length; i++) total += found[i].bytes.byteLength;
    var all = new Uint8Array(total);
    for (var j = 0, at = 0; j < found.length; j++) {
      var view = viewOf(found[j].bytes);
      all.set(view, at);
      at += view.byteLength;
    }
    return all.buffer;
  }

  var port = null;
  var portWaiting = [];

  // `use` gets the byte port once the relay has handed it over; `untaken` is called at once when
  // no relay takes the request for it.
  function withPort(use, untaken) {
    if (port) return use(port);
    portWaiting.push({ use: use, untaken: untaken });
    if (portWaiting.length > 1) return;
    if (!doc.dispatchEvent(new CustomEvent("shell-port", { cancelable: true }))) return;
    var waiting = portWaiting;
    portWaiting = [];
    waiting.forEach(function (w) {
      w.untaken();
    });
  }

  // The relay's byte port, sent to this window by the relay itself: no page script sees it.
  window.addEventListener(
    "message",
    function (e) {
      if (!e.isTrusted || e.source !== window || e.data !== "shell-port" || !e.ports || e.ports.length !== 1) return;
      e.stopImmediatePropagation();
      if (port) return;
      port = e.ports[0];
      port.onmessage = function (m) {
        var waiting = Array.isArray(m.data) ? pending.get(m.data[0]) : undefined;
        if (!waiting) return;
        pending.delete(m.data[0]);
        waiting.resolve(m.data[1]);
      };
      var waiting = portWaiting;
      portWaiting = [];
      waiting.forEach(function (w) {
        w.use(port);
      });
    },
    true
  );

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (ended) return reject(cutOff);
      var call = { id: nextCall++, cmd: String(cmd) };
      var found = [];
      if (args === undefined) call.args = {};
      else if (isBytes(args)) found.push({ path: [], bytes: args });
      else call.args = takeBytes(args, [], found, []);
      var total = 0;
      found.forEach(function (part) {
        total += part.bytes.byteLength;
      });
      var small = total <= inlineLimit;
      if (found.length) {
        call.parts = found.map(function (part) {
          return small ? [part.path, part.bytes.byteLength, base64(viewOf(part.bytes))] : [part.path, part.bytes.byteLength];
        });
      }
      // Throws (and so rejects) for values that have no JSON text, such as cycles.
      var detail = JSON.stringify(call);
      var body = found.length && !small ? joinBytes(found) : null;
      pending.set(call.id, { resolve: resolve, reject: reject });
      if (body) {
        return withPort(
          function (p) {
            p.postMessage([detail, body], [body]);
          },
          function () {
            if (pending.delete(call.id)) reject(cutOff);
          }
        );
      }
      var untaken = doc.dispatchEvent(new CustomEvent("shell-call", { detail: detail, cancelable: true }));
      if (untaken && pending.delete(call.id)) reject(cutOff);
    });
  }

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
    pending.forEach(function (waiting) {
      waiting.reject(cutOff);
    });
    pending.clear();
  });
  rootWatch.observe(doc, { childList: true });

  function settle(answer) {
    if (!Array.isArray(answer)) return;
    var waiting = pending.get(answer[0]);
    if (!waiting) return;
    pending.delete(answer[0]);
    if (answer[1] === true) waiting.resolve(answer[2]);
    else waiting.reject(answer[2]);
  }

  doc.addEventListener("shell-answer", function (e) {
    var answer;
    try {
      answer = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    if (!Array.isArray(answer) || !Array.isArray(answer[0])) return settle(answer);
    for (var i = 0; i < answer.length; i++) settle(answer[i]);
  });

  // A failing handler must not keep the others from their event.
  function report(error) {
    setTimeout(function () {
      throw error;
    });
  }

  doc.addEventListener("shell-event", function (e) {
    var delivery;
    try {
      delivery = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    if (!Array.isArray(delivery) || !Array.isArray(delivery[1])) return;
    var name = delivery[0];
    var ids = delivery[1];
    for (var i = 0; i + 1 < ids.length; i += 2) {
      var handler = handlers.get(ids[i + 1]);
      if (!handler || handler.event !== name) continue;
      try {
        // Read for each listener, so that none sees another's changes.
        handler.fn({ event: name, payload: JSON.parse(delivery[2]), id: ids[i] });
      } catch (error) {
        report(error);
      }
    }
  });

  // Handler numbers are drawn at random, so that a listener left behind by an earlier page in
  // the same web view never meets this page's handlers.
  function newHandlerNumber() {
    for (;;) {
      var n;
      if (window.crypto && window.crypto.getRandomValues) {
        var words = window.crypto.getRandomValues(new Uint32Array(2));
        n = (words[0] & 0x1fffff) * 0x100000000 + words[1];
      } else {
        n = Math.floor(Math.random() * Number.MAX_SAFE_INTEGER);
      }
      if (!handlers.has(n)) return n;
    }
  }

  function unlisten(event, eventId) {
    var number = handlerOfId.get(eventId);
    if (number !== undefined) {
      handlers.delete(number);
      handlerOfId.delete(eventId);
    }
    return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
  }

  // The options of listen, checked as every call's options are (api.js).
  function listenOptionsFault(options) {
    var signature = "event.listen(event, handler, {target})";
    if (options === undefined || options === null) return null;
    if (typeof options !== "object" || Array.isArray(options)) return signature + ": the options must be an object";
    var names = Object.keys(options);
    for (var i = 0; i < names.length; i++)
      if (names[i] !== "target") return signature + ": unknown option " + JSON.stringify(names[i]) + ", expected target";
    return null;
  }

  // Resolves with a function that removes the listener.
  function listen(event, handler, options) {
    if (typeof handler !== "function") return Promise.reject("the event handler must be a function");
    var fault = listenOptionsFault(options);
    if (fault) return Promise.reject(fault);
    var number = newHandlerNumber();
    handlers.set(number, { event: event, fn: handler });
    var target = options && options.target !== undefined && options.target !== null ? options.target : { kind: "Any" };
    return invoke("plugin:event|listen", { event: event, target: target, handler: number }).then(
      function (id) {
        handlerOfId.set(id, number);
        return function () {
          return unlisten(event, id);
        };
      },
      function (error) {
        handlers.delete(number);
        throw error;
      }
    );
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload });
  }

  function emit_to(target, event, payload) {
    return invoke("plugin:event|emit_to", { target: target, event: event, payload: payload });
  }

  // The labels of this web view and of its window, handed over once by the shell's own script
  // that runs right after the page API, before any script of the page; null until then (and in
  // a web view that has none).
  var place = null;
  function placeOf(webview, windowLabel) {
    if (!place && typeof webview === "string" && typeof windowLabel === "string")
      place = Object.freeze({ webview: webview, window: windowLabel });
    return place;
  }

  var api = {};
  function constant(object, name, value, enumerable) {
    Object.defineProperty(object, name, { value: value, enumerable: enumerable });
  }
  constant(api, "__place", placeOf, false);
  constant(api, "invoke", invoke, true);
  constant(api, "listen", listen, true);
  constant(api, "unlisten", unlisten, true);
  constant(api, "emit", emit, true);
  constant(api, "emitTo", emit_to, true);

  // A stream that the page pulls, over a resource whose service answers `command` ({rid}) with
  // its next chunk: an ArrayBuffer (bytes, given to the page as a Uint8Array), [value] (any
  // other chunk) or null (the end). A ReadableStream, also an async iterator; read only when the
  // page reads. Its cancel() (and leaving a for-await loop early) closes the resource, and so do
  // the end and a failure. Used by the service scripts.
  function pullStream(command, rid) {
    var open = true;
    function close() {
      if (!open) return Promise.resolve();
      open = false;
      return invoke("plugin:resources|close", { rid: rid }).then(
        function () {},
        function () {}
      );
    }
    var stream = new ReadableStream(
      {
        pull: function (controller) {
          return invoke(command, { rid: rid }).then(
            function (chunk) {
              if (chunk === null) {
                controller.close();
                return close();
              }
              if (Object.prototype.toString.call(chunk) === "[object ArrayBuffer]") return controller.enqueue(new Uint8Array(chunk));
              if (Array.isArray(chunk)) return controller.enqueue(chunk[0]);
              controller.error("the stream gave a chunk that cannot be read");
              return close();
            },
            function (error) {
              controller.error(error);
              return close();
            }
          );
        },
        cancel: close
      },
      { highWaterMark: 0 }
    );
    // Where the engine's streams are not async iterators yet.
    if (typeof stream[Symbol.asyncIterator] !== "function") {
      Object.defineProperty(stream, Symbol.asyncIterator, {
        value: function (options) {
          var reader = stream.getReader();
          var keep = options && options.preventCancel;
          return {
            next: function () {
              return reader.read();
            },
            return: function (value) {
              var done = keep ? Promise.resolve() : reader.cancel(value);
              return done.then(function () {
                reader.releaseLock();
                return { done: true, value: value };
              });
            },
            [Symbol.asyncIterator]: function () {
              return this;
            }
          };
        }
      });
    }
    return stream;
  }
  constant(api, "__stream", pullStream, false);

  Object.defineProperty(window, "__SHELL__", { value: api, enumerable: false, writable: false, configurable: false });
})();
