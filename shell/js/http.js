// window.__SHELL__.http: fetch() through the page fetch service, shaped like the web platform's
// fetch(): the request goes out natively, within the addresses that the application allows,
// and the answer is a real Response whose body is a ReadableStream that reads the native body a
// piece at a time, only while the page reads it.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;

  function call(command, args) {
    return api.invoke("plugin:http|" + command, args);
  }
  function ignore() {}

  var nullBodyStatus = [101, 103, 204, 205, 304];

  // The body of `init` as bytes, with the type that the web platform gives it (a form's
  // boundary, a text's charset): what a Response made of it holds.
  function extract(body) {
    if (body === undefined || body === null) return Promise.resolve(null);
    var made;
    try {
      made = new Response(body);
    } catch (e) {
      return Promise.reject("fetch(input, init): the body cannot be sent: " + e.message);
    }
    return made.arrayBuffer().then(function (bytes) {
      return { bytes: bytes, type: made.headers.get("content-type") };
    });
  }

  function fromBase64(text) {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function abortReason(signal) {
    return signal.reason !== undefined ? signal.reason : new DOMException("The operation was aborted.", "AbortError");
  }

  // A request that the page gave up before it was answered: cancelled, and its resource let go
  // once the cancellation has answered it.
  function dropRequest(rid) {
    call("fetch_cancel", { rid: rid })
      .then(function () {
        return call("fetch_send", { rid: rid });
      })
      .then(function (head) {
        call("fetch_cancel_body", { rid: head.rid }).then(ignore, ignore);
      }, ignore);
  }

  // Every way of reading the body whole rejects as a reader does once `signal` aborted it:
  // with the signal's reason, not the engine's own TypeError for an errored stream.
  var readers = ["arrayBuffer", "blob", "bytes", "formData", "json", "text"];
  function abortableReads(response, signal) {
    readers.forEach(function (name) {
      var read = response[name];
      if (typeof read !== "function") return;
      Object.defineProperty(response, name, {
        configurable: true,
        writable: true,
        value: function () {
          if (signal.aborted && !this.bodyUsed && this.body) return Promise.reject(abortReason(signal));
          return read.apply(this, arguments).catch(function (error) {
            throw signal.aborted ? abortReason(signal) : error;
          });
        }
      });
    });
  }

  // The body resource `rid` as a stream; `signal` aborting errors it and lets the body go. With
  // `length` (the bytes that the head announced), the stream ends once they are all there,
  // without a read to learn that nothing follows.
  function bodyStream(rid, signal, length) {
    var open = true;
    var received = 0;
    function release() {
      if (!open) return;
      open = false;
      if (signal) signal.removeEventListener("abort", onAbort);
      call("fetch_cancel_body", { rid: rid }).then(ignore, ignore);
    }
    var controllerOf = null;
    function onAbort() {
      if (!open) return;
      release();
      if (controllerOf) controllerOf.error(abortReason(signal));
    }
    if (signal) signal.addEventListener("abort", onAbort);
    return new ReadableStream(
      {
        start: function (controller) {
          controllerOf = controller;
        },
        pull: function (controller) {
          if (!open) return undefined;
          return call("fetch_read_body", { rid: rid }).then(
            function (chunk) {
              if (!open) return;
              if (chunk === null) {
                release();
                controller.close();
              } else {
                controller.enqueue(new Uint8Array(chunk));
                received += chunk.byteLength;
                if (received === length) {
                  release();
                  controller.close();
                }
              }
            },
            function (error) {
              if (!open) return;
              release();
              controller.error(error);
            }
          );
        },
        cancel: release
      },
      { highWaterMark: 0 }
    );
  }

  // The body's length when the head gives it for the bytes as they arrive: a Content-Length and
  // no content coding (a decoded body is longer).
  function announcedLength(headers) {
    var length = null;
    for (var i = 0; i < headers.length; i++) {
      var name = headers[i][0].toLowerCase();
      if (name === "content-encoding" || name === "transfer-encoding") return null;
      if (name === "content-length") {
        if (length !== null || !/^[0-9]+$/.test(headers[i][1])) return null;
        length = +headers[i][1];
      }
    }
    return length;
  }

  function fetch(input, init) {
    init = init || {};
    if (typeof init !== "object") return Promise.reject("fetch(input, init): init must be an object");
    var request = typeof Request === "function" && input instanceof Request ? input : null;
    var url = request ? request.url : String(input instanceof URL ? input.href : input);
    // A relative address is resolved against the page's, as the web platform resolves it.
    try {
      url = new URL(url, document.baseURI).href;
    } catch (e) {
      // The service names an address that does not parse.
    }
    var method = init.method !== undefined ? String(init.method) : request ? request.method : "GET";
    var headers;
    try {
      headers = new Headers(init.headers !== undefined ? init.headers : request ? request.headers : undefined);
    } catch (e) {
      return Promise.reject("fetch(input, init): the headers cannot be read: " + e.message);
    }
    var signal = init.signal !== undefined ? init.signal : request ? request.signal : null;
    if (signal && signal.aborted) return Promise.reject(abortReason(signal));
    var body = init.body !== undefined ? extract(init.body) : request && request.body ? request.arrayBuffer().then(function (b) {
      return { bytes: b, type: null };
    }) : Promise.resolve(null);

    // Aborting settles the promise at once, whatever the service is still doing; what it made
    // is given up when its answer comes.
    var onEarlyAbort = null;
    var abortedEarly = new Promise(function (resolve, reject) {
      onEarlyAbort = function () {
        reject(abortReason(signal));
      };
      if (signal) signal.addEventListener("abort", onEarlyAbort);
    });
    abortedEarly.catch(ignore);
    var sent = body.then(function (extracted) {
      if (extracted && extracted.type !== null && !headers.has("content-type")) headers.set("content-type", extracted.type);
      var pairs = [];
      headers.forEach(function (value, name) {
        pairs.push([name, value]);
      });
      var args = { method: method, url: url, headers: pairs };
      if (extracted) args.data = extracted.bytes;
      if (init.maxRedirections !== undefined) args.maxRedirections = init.maxRedirections;
      if (init.connectTimeout !== undefined) args.connectTimeout = init.connectTimeout;
      if (init.proxy !== undefined) args.proxy = init.proxy;
      if (signal && signal.aborted) throw abortReason(signal);
      return call("fetch", args);
    }).then(function (rid) {
      if (signal && signal.aborted) {
        dropRequest(rid);
        throw abortReason(signal);
      }
      function onAbort() {
        call("fetch_cancel", { rid: rid }).then(ignore, ignore);
      }
      if (signal) signal.addEventListener("abort", onAbort);
      return call("fetch_send", { rid: rid }).then(
        function (head) {
          if (signal) signal.removeEventListener("abort", onAbort);
          if (signal && signal.aborted) {
            call("fetch_cancel_body", { rid: head.rid }).then(ignore, ignore);
            throw abortReason(signal);
          }
          var noBody = nullBodyStatus.indexOf(head.status) >= 0 || method.toUpperCase() === "HEAD";
          // A small body that came whole with the head needs no read.
          var whole = typeof head.body === "string" ? head.body : null;
          if (noBody || whole !== null) call("fetch_cancel_body", { rid: head.rid }).then(ignore, ignore);
          var stream = noBody ? null : whole !== null ? fromBase64(whole) : bodyStream(head.rid, signal, announcedLength(head.headers));
          // The Response constructor takes statuses 200 to 599; a redirect answered as it is
          // and anything else keep their own status through the getter below.
          var response = new Response(stream, {
            status: head.status >= 200 && head.status <= 599 ? head.status : 200,
            statusText: head.statusText,
            headers: head.headers
          });
          if (signal && !noBody) abortableReads(response, signal);
          Object.defineProperty(response, "url", { value: head.url });
          Object.defineProperty(response, "redirected", { value: head.redirected });
          if (response.status !== head.status) {
            Object.defineProperty(response, "status", { value: head.status });
            Object.defineProperty(response, "ok", { value: head.status >= 200 && head.status <= 299 });
          }
          return response;
        },
        function (error) {
          if (signal) signal.removeEventListener("abort", onAbort);
          throw signal && signal.aborted ? abortReason(signal) : error;
        }
      );
    });
    if (!signal) return sent;
    // A long-lived signal keeps no listener of a fetch that has settled.
    function settled() {
      signal.removeEventListener("abort", onEarlyAbort);
    }
    sent.then(settled, settled);
    return Promise.race([sent, abortedEarly]);
  }

  api.__declare("http", [
    // fetch(input, init): input an address, a URL or a Request; init as the web platform's, with
    // maxRedirections, connectTimeout (milliseconds) and proxy (an address) besides.
    { command: "fetch", args: ["input", "init?"], fn: fetch }
  ]);
})();
