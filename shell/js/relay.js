// The relay between a frame's page API (shell/js/core.js) and the native bridge. It runs in the
// shell's own script world, in every frame, before the page's scripts: the page's scripts can
// neither see its message handler nor change what it reads.
//
// Page -> relay: the DOM event "shell-call" on this frame's document, cancelable, detail a JSON
//   text {"id":<call number>,"cmd":<name>,"args":<value>}. The relay takes a call by cancelling
//   its event, so that the page API knows at once when no relay took it. A call whose arguments
//   hold bytes comes instead through the frame's byte port (below) as [<that JSON text>,
//   <ArrayBuffer>], the text with "parts":[[<path>,<length>],...] (shell/core/calls/bridge.hpp) and the
//   buffer with the parts' bytes one after the other.
// Relay -> native: window.webkit.messageHandlers.shell.postMessage(<JSON text>) with
//   {"cmd":<name>,"url":<this frame's location.href>,"main":<main frame>,"doc":<document token>,
//    "args":...,"parts":...}; the address and the token are this world's own and never taken from
//   the page. The promise that postMessage returns resolves with the answer, [<ok>,<value>] (its
//   JSON text, or the value itself), with ["inline",<base64>] for small bytes, or with
//   ["bytes",<ticket>,...], ["json",<ticket>,...] or ["send",<ticket>,...]: the relay then
//   fetches the bytes of the answer (or the JSON text of a large answer), or sends the call's
//   bytes, in pieces through the bulk channel at
//   bytes://localhost/<ticket>?doc=<token> (shell/core/bytes/bulk.hpp), requests that the page's
//   content security policy does not reach from this world. A response of JSON is an answer
//   [<ok>,<value>] (or, to the last piece sent, a reply as above; ["more"] to a piece when the
//   call wants the next); any other is a piece of the
//   answer's bytes. When a transfer breaks off, the engine says only that it failed: the relay
//   asks the same address with "&failure" for the reason. Small bytes that a page sends travel
//   inline, each part [<path>,<length>,<base64>], on the DOM event as any call. A message
//   too large for one text goes as a head {"cmd":...,"url":...,"main":...,"doc":...,"text":<its
//   UTF-8 length>}, and its text follows as bytes when the reply asks for them.
// Relay -> native, many calls of one turn: past the first few, they go together as
//   {"batch":[<message text>,...]}, replied with a list of the answers in order, where
//   ["later",<key>] stands for an answer not there yet, which the relay asks for with
//   {"await":<key>,"url":...,"main":...,"doc":<the calling document's token>}
//   (shell/core/calls/call_batch.hpp).
// Relay -> native, a note (no answer is awaited): {"note":"gone","url":...,"main":...,"doc":<token>}
//   when a document that made calls ends. The document token is drawn at random for each
//   document, and anew when one comes back from the back-forward cache: resources belong to it.
//   A document that never calls sends nothing, so that a page without page calls costs the
//   application no message at all.
// Relay -> page: the DOM event "shell-answer", detail the JSON text [<call number>,<ok>,<value>],
//   or a list of them for the answers that came in the same turn;
//   the bytes of an answer through the byte port as [<call number>, <ArrayBuffer>], handed over
//   without a copy.
// The byte port: a MessagePort that the relay gives the page when either first needs it (the
//   page asks with the DOM event "shell-port"), by window.postMessage("shell-port") to its own
//   window. Values cross between the two worlds only as copies; a buffer sent through a port
//   is moved instead.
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
  var channel = null;

  function newToken() {
    var words = window.crypto.getRandomValues(new Uint32Array(4));
    var text = "";
    for (var i = 0; i < words.length; i++) text += ("00000000" + words[i].toString(16)).slice(-8);
    return text;
  }
  var token = newToken();
  // Whether this is the main frame does not change while its document lives.
  var mainFrame = window === window.top;
  var called = false;  // this document has made a call, and may hold resources
  var hidden = false;  // its pagehide came: until it is shown again, it makes no call
  var ended = false;   // its root element went: it takes no call again

  function note(kind) {
    if (!native) return;
    // The document's calls that wait to go come before the note that ends it.
    flush();
    var message = { note: kind, url: String(window.location.href), main: mainFrame, doc: token };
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

  // Answers that come in the same turn reach the page as one event: under load the engine hands
  // over many replies at once, and an event for each costs more than the answer itself.
  var ready = [];
  var now = Promise.resolve();
  function handOver() {
    var texts = ready;
    ready = [];
    toPage("shell-answer", texts.length === 1 ? texts[0] : "[" + texts.join(",") + "]");
  }
  function toCall(text) {
    if (ready.push(text) === 1) now.then(handOver);
  }

  function answer(id, reply) {
    if (typeof reply === "string" && (reply.startsWith("[true,") || reply.startsWith("[false,"))) {
      toCall("[" + id + "," + reply.slice(1));
      return;
    }
    if (Array.isArray(reply) && typeof reply[0] === "boolean") {
      toCall(JSON.stringify([id, reply[0], reply[1]]));
      return;
    }
    fail(id, "the native bridge gave an answer that cannot be read");
  }

  function fail(id, message) {
    toCall(JSON.stringify([id, false, message]));
  }

  function text(error) {
    return String((error && error.message) || error);
  }

  function bytePort() {
    if (!channel) {
      channel = new MessageChannel();
      channel.port1.onmessage = function (e) {
        var tag = Array.isArray(e.data) && Object.prototype.toString.call(e.data[1]);
        if (tag === "[object ArrayBuffer]") relay(e.data[0], e.data[1]);
      };
      window.postMessage("shell-port", "*", [channel.port2]);
    }
    return channel.port1;
  }

  // The parts that a page announces must be exactly the bytes it sent: in the buffer that came
  // with the call, or inline in each part.
  function partsFit(parts, body) {
    if (!Array.isArray(parts) || parts.length === 0) return false;
    var total = 0;
    for (var i = 0; i < parts.length; i++) {
      var part = parts[i];
      if (!Array.isArray(part) || !Array.isArray(part[0]) || !Number.isSafeInteger(part[1]) || part[1] < 0) return false;
      if (part.length !== (body ? 2 : 3) || (!body && typeof part[2] !== "string")) return false;
      total += part[1];
    }
    return !body || total === body.byteLength;
  }

  function fromBase64(text) {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function isAnswer(response) {
    return (response.headers.get("Content-Type") || "").indexOf("application/json") === 0;
  }

  // When a transfer breaks off, the engine says only that it failed; the application kept the
  // reason.
  function broken(id, address, error) {
    fetch(address + "&failure", { cache: "no-store" })
      .then(function (response) {
        return response.json();
      })
      .then(function (reply) {
        if (typeof reply[1] !== "string") throw error;
        fail(id, reply[1]);
      })
      .catch(function () {
        fail(id, "the bytes could not be transferred: " + text(error));
      });
  }

  // A buffer for an answer's bytes; a page without the memory for it learns so.
  function bufferOf(size) {
    try {
      return new Uint8Array(size);
    } catch (error) {
      throw new Error("the page has no memory for the answer's " + size + " bytes: " + text(error));
    }
  }

  // Bytes that the page will not read: asked for and given up at once, so that the application
  // no longer holds them for it.
  function letGo(address) {
    fetch(address, { cache: "no-store" })
      .then(function (response) {
        return response.body && response.body.cancel();
      })
      .catch(function () {});
  }

  // The bytes of an answer, piece by piece, copied into one buffer as they come, which `done`
  // gets at the end. Without a size, a piece shorter than `piece` is the last.
  function fetchBytes(id, address, size, piece, done) {
    var known = typeof size === "number";
    var all = null;
    if (known) {
      try {
        all = bufferOf(size);
      } catch (error) {
        letGo(address);
        return fail(id, text(error));
      }
    }
    var chunks = [];
    var at = 0;
    function take(reader, start) {
      return reader.read().then(function (r) {
        if (r.done) return at - start;
        if (known) {
          if (at + r.value.byteLength > size) throw new Error("more bytes came than the " + size + " announced");
          all.set(r.value, at);
        } else {
          chunks.push(r.value);
        }
        at += r.value.byteLength;
        return take(reader, start);
      });
    }
    function next() {
      return fetch(address, { cache: "no-store" }).then(function (response) {
        if (isAnswer(response)) return response.text().then(function (reply) {
          answer(id, reply);
        });
        return take(response.body.getReader(), at).then(function (got) {
          if (known ? at < size : got === piece) {
            if (got === 0) throw new Error("the bytes ended after " + at + " of the " + size + " announced");
            return next();
          }
          if (!known) {
            all = bufferOf(at);
            for (var i = 0, to = 0; i < chunks.length; to += chunks[i].byteLength, i++) all.set(chunks[i], to);
          }
          done(all);
        });
      });
    }
    next().catch(function (error) {
      broken(id, address, error);
    });
  }

  // A call's bytes, piece by piece; the response to a piece is ["more"] while the call wants
  // more, else the call's reply (to the last piece, or earlier when the call ended early), which
  // may ask for the `rest` to be sent in turn.
  function sendBytes(id, address, piece, body, caller, rest) {
    var bytes = body instanceof Uint8Array ? body : new Uint8Array(body);
    function next(at) {
      var end = Math.min(bytes.byteLength, at + piece);
      return fetch(address, { method: "POST", body: bytes.subarray(at, end), cache: "no-store" }).then(function (response) {
        return response.text().then(function (reply) {
          if (end < bytes.byteLength && reply === '["more"]') return next(end);
          settleOrFail(id, reply, rest, caller);
        });
      });
    }
    next(0).catch(function (error) {
      fail(id, "the bytes could not be sent: " + text(error));
    });
  }

  // The bytes of an answer move to the page.
  function toPort(id) {
    return function (all) {
      bytePort().postMessage([id, all.buffer], [all.buffer]);
    };
  }

  // A large answer's JSON text, as the page reads any answer.
  function toText(id, ok) {
    return function (all) {
      toCall("[" + id + "," + (ok === true) + "," + new TextDecoder().decode(all) + "]");
    };
  }

  // A reply of the bridge, or of the bulk channel: an answer, or a ticket to transfer bytes
  // under. `sends`: what the call sends, in order, when asked (the message's text, its bytes).
  // A ticket belongs to this document as it was when it called.
  function settle(id, reply, sends, caller) {
    var bulk = null;
    try {
      if (typeof reply === "string" && reply.startsWith('["')) bulk = JSON.parse(reply);
    } catch (_) {
      // Not a ticket: read as an answer below.
    }
    var address = bulk && "bytes://localhost/" + bulk[1] + "?doc=" + caller;
    if (bulk && bulk[0] === "inline") {
      var bytes;
      try {
        bytes = fromBase64(bulk[1]);
      } catch (error) {
        return fail(id, "the bytes of the answer could not be read: " + text(error));
      }
      bytePort().postMessage([id, bytes.buffer], [bytes.buffer]);
    } else if (bulk && bulk[0] === "bytes") fetchBytes(id, address, bulk[2], bulk[3], toPort(id));
    else if (bulk && bulk[0] === "json") fetchBytes(id, address, bulk[2], bulk[3], toText(id, bulk[4]));
    else if (bulk && bulk[0] === "send" && sends && sends.length)
      sendBytes(id, address, bulk[2], sends[0], caller, sends.slice(1));
    else answer(id, reply);
  }

  // Every call settles: what fails while its reply is read rejects it.
  function settleOrFail(id, reply, sends, caller) {
    try {
      settle(id, reply, sends, caller);
    } catch (error) {
      fail(id, text(error));
    }
  }

  // Carries a call on; whether the relay took it.
  function relay(detail, body) {
    var call;
    try {
      call = JSON.parse(detail);
    } catch (_) {
      return false;
    }
    // Not taken once the document ended: the page API says why.
    if (ended || !call || typeof call !== "object" || !Number.isSafeInteger(call.id)) return false;
    carry(call, detail, body);
    return true;
  }

  // The message for a call of plain arguments is the page's own text with this world's members
  // added: the text was just read whole as one object, and none of its members is one that this
  // world writes, so it cannot speak for them. Any other call's message is written anew.
  // The address is read anew for every call (history.pushState changes it without an event),
  // but its members' text is written only when it or the token changed.
  var tailOf = { url: null, doc: null, text: "" };
  function memberTail(url) {
    if (tailOf.url !== url || tailOf.doc !== token) {
      tailOf.url = url;
      tailOf.doc = token;
      tailOf.text = ',"url":' + JSON.stringify(url) + ',"main":' + mainFrame + ',"doc":"' + token + '"}';
    }
    return tailOf.text;
  }

  function messageOf(call, detail, body) {
    var url = String(window.location.href);
    var main = mainFrame;
    if (!body && call.parts === undefined && call.args !== undefined && call.url === undefined &&
        call.main === undefined && call.doc === undefined && call.note === undefined &&
        typeof detail === "string" && detail.charCodeAt(detail.length - 1) === 125 /* } */) {
      return detail.slice(0, -1) + memberTail(url);
    }
    var message = { cmd: call.cmd, url: url, main: main, doc: token };
    if (body || call.parts !== undefined) {
      message.parts = call.parts;
      if (call.args !== undefined) message.args = call.args;
    } else {
      message.args = call.args === undefined ? {} : call.args;
    }
    return JSON.stringify(message);
  }

  // Sends one message; its reply settles call `id`.
  function post(id, message, sends, caller) {
    var sent;
    try {
      sent = Promise.resolve(native.postMessage(message));
    } catch (error) {
      return fail(id, text(error));
    }
    sent.then(
      function (reply) {
        settleOrFail(id, reply, sends, caller);
      },
      function (error) {
        fail(id, text(error));
      }
    );
  }

  // Many calls without bytes made in the same turn go as few messages, {"batch":[<message
  // text>,...]} each (shell/core/calls/call_batch.hpp): one message costs the engine about as much as
  // a short call itself. The reply holds an answer for each, or ["later",<key>] for a call that
  // has not answered yet, whose answer the relay then asks for with {"await":<key>,...}.
  var waiting = [];
  var waitingLength = 0; // the characters of their message texts
  var alone = 16;
  var batchLimit = 64;
  var inTurn = 0; // calls made in this turn so far
  function endTurn() {
    inTurn = 0;
    flush();
  }
  function flush() {
    if (waiting.length === 0) return;
    var calls = waiting;
    waiting = [];
    waitingLength = 0;
    if (calls.length === 1) return post(calls[0].id, calls[0].message, [], calls[0].caller);
    var sent;
    try {
      var texts = calls.map(function (c) {
        return c.message;
      });
      sent = Promise.resolve(native.postMessage('{"batch":' + JSON.stringify(texts) + "}"));
    } catch (error) {
      return calls.forEach(function (c) {
        fail(c.id, text(error));
      });
    }
    sent.then(
      function (reply) {
        var list = null;
        try {
          list = typeof reply === "string" ? JSON.parse(reply) : reply;
        } catch (_) {
          // Read as no list below.
        }
        calls.forEach(function (c, i) {
          var one = Array.isArray(list) && list.length === calls.length ? list[i] : null;
          if (!Array.isArray(one)) return fail(c.id, "the native bridge gave an answer that cannot be read");
          if (typeof one[0] === "boolean") return answer(c.id, one);
          if (one[0] === "error") return fail(c.id, String(one[1]));
          if (one[0] === "later") {
            var later = { await: String(one[1]), url: String(window.location.href), main: mainFrame, doc: c.caller };
            return post(c.id, JSON.stringify(later), [], c.caller);
          }
          settleOrFail(c.id, JSON.stringify(one), [], c.caller);
        });
      },
      function (error) {
        calls.forEach(function (c) {
          fail(c.id, text(error));
        });
      }
    );
  }

  // Past this many characters a message's text goes as bytes (shell/core/calls/bridge.hpp,
  // large_answer_bytes); a command name is at most this long (max_command_name_bytes).
  var largeText = 65536;
  var longestName = 1024;

  function carry(call, detail, body) {
    var id = call.id;
    if (hidden) return fail(id, "the page API is cut off in this document: its pagehide came, it is going away");
    if (typeof call.cmd !== "string") return fail(id, "the command name must be a text");
    if (call.cmd.length > longestName)
      return fail(id, "invalid message from the page: the command name is longer than " + longestName + " bytes");

    called = true;
    if ((body || call.parts !== undefined) && !partsFit(call.parts, body))
      return fail(id, "the bytes of the call do not fit their parts");
    if (!native) return fail(id, "the native bridge is not available in this frame");
    var message;
    try {
      message = messageOf(call, detail, body);
    } catch (error) {
      return fail(id, text(error));
    }
    var sends = body ? [body] : [];
    if (message.length > largeText) {
      // Too large for one message, whose text the application would read on its main thread:
      // a head goes, and the text follows as bytes.
      flush();
      var text = new TextEncoder().encode(message);
      var head = { cmd: call.cmd, url: String(window.location.href), main: mainFrame, doc: token, text: text.byteLength };
      return post(id, JSON.stringify(head), [text].concat(sends), token);
    }
    if (body || call.parts !== undefined) {
      // Calls reach the bridge in the order they were made.
      flush();
      return post(id, message, sends, token);
    }
    // The first few calls of a turn go at once, each on its own: answered the moment it is
    // ready, without the await's extra trip. Those that follow in the same turn wait for its
    // end, or until there are enough of them: a long run goes in parts, so that the bridge
    // works on one while this frame makes the next.
    if (inTurn === 0) now.then(endTurn);
    if (++inTurn <= alone) return post(id, message, [], token);
    // A batch's text is read on the application's main thread, as any message: it stays within
    // a message's bound (each text may double as it is written into the batch).
    if (waitingLength + message.length > largeText / 2) flush();
    waitingLength += message.length;
    if (waiting.push({ id: id, message: message, caller: token }) === batchLimit) flush();
  }

  doc.addEventListener("shell-call", function (e) {
    if (relay(e.detail)) e.preventDefault();
  });
  doc.addEventListener("shell-port", function (e) {
    if (ended) return;
    e.preventDefault();
    bytePort();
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
