// The page-side API scripts and the relay, run as a page would run them: the page API in the
// page's world, the relay in a world of its own, sharing only the document; the native bridge
// is a fake transport behind the relay's message handler.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import vm from "node:vm";
import { plainEntries, script, serviceScripts } from "./page_table.mjs";

// A document as far as the scripts use it: listeners that document.open() erases, and a root
// element whose removal the document's MutationObservers see.
function fakeDocument() {
  let listeners = new EventTarget();
  const observers = new Set();
  const document = {
    documentElement: { nodeType: 1 },
    addEventListener: (...a) => listeners.addEventListener(...a),
    removeEventListener: (...a) => listeners.removeEventListener(...a),
    dispatchEvent: (e) => listeners.dispatchEvent(e)
  };
  class MutationObserver {
    constructor(callback) {
      this.callback = callback;
    }
    observe(target, options) {
      if (target === document && options.childList) observers.add(this);
    }
    disconnect() {
      observers.delete(this);
    }
  }
  function removeRoot() {
    const records = [{ type: "childList", removedNodes: [document.documentElement], addedNodes: [] }];
    document.documentElement = null;
    for (const o of observers) queueMicrotask(() => o.callback(records, o));
  }
  return { document, MutationObserver, removeRoot, eraseListeners: () => (listeners = new EventTarget()) };
}

const cutOff = "the page API is cut off in this document: document.open() or removing its root element ends it";
const settled = () => new Promise((r) => setTimeout(r, 0));

// The relays' byte ports, closed at the end: an open port keeps the test process alive.
const channels = [];
class Channel extends MessageChannel {
  constructor() {
    super();
    channels.push(this);
  }
}
after(() => channels.forEach((c) => c.port1.close()));

// One frame: `native(message)` answers each relay message; it returns the reply or a promise.
// `fetch(address, options)` is the bulk channel's scheme as the relay meets it. `globals` adds to
// or replaces what both worlds see.
function frame({ href = "https://site.example/page", native, withRelay = true, main = true, fetch, globals = {} } = {}) {
  const dom = fakeDocument();
  const document = dom.document;
  const { MutationObserver } = dom;
  const common = { document, CustomEvent, Promise, setTimeout, btoa, atob, crypto, MutationObserver, ReadableStream,
                   MessageChannel: Channel, ...globals };
  const page = vm.createContext({ ...common });
  page.window = page;
  // The page's window listeners, called in order with what the browser's own message event
  // holds; one may stop the rest.
  const pageListeners = [];
  page.addEventListener = (type, listener) => pageListeners.push({ type, listener });
  const pagePorts = [];
  const postToPage = (data, source, ports = []) => {
    pagePorts.push(...ports);
    let stopped = false;
    const event = { type: "message", isTrusted: true, data, source, ports, stopImmediatePropagation: () => (stopped = true) };
    for (const { type, listener } of pageListeners) if (type === "message" && !stopped) listener(event);
  };
  const relay = vm.createContext({ ...common, location: { href }, fetch });
  relay.window = relay;
  relay.top = main ? relay : {};
  // From the relay to its own window: the page's window is the source.
  relay.postMessage = (data, origin, ports) => setTimeout(() => postToPage(data, vm.runInContext("window", page), ports));
  // The frame's window, as far as the relay listens to it: the listeners by event type, so that a
  // test can hand them events that the browser would have made (isTrusted).
  const win = {};
  relay.addEventListener = (type, listener) => (win[type] = listener);
  const sent = [];
  const notes = [];
  const batches = [];
  const batchTexts = [];
  // As the native side answers a batch: at once for the calls whose answers are there, "later"
  // for the others, whose answers then come to their awaits.
  const later = new Map();
  const inBatch = (message) => {
    const reply = native(message);
    if (reply && typeof reply.then === "function") {
      const key = String(later.size + 1);
      later.set(key, reply);
      return ["later", key];
    }
    return typeof reply === "string" ? JSON.parse(reply) : reply;
  };
  if (native)
    relay.webkit = {
      messageHandlers: {
        shell: {
          postMessage(text) {
            const message = JSON.parse(text);
            if (message.note) {
              notes.push(message);
              return ok(null);
            }
            if (message.await) {
              const reply = later.get(message.await);
              later.delete(message.await);
              return reply;
            }
            if (message.batch) {
              const calls = message.batch.map((t) => JSON.parse(t));
              batches.push(calls.length);
              batchTexts.push(text.length);
              sent.push(...calls);
              return JSON.stringify(calls.map(inBatch));
            }
            sent.push(message);
            return native(message);
          }
        }
      }
    };
  if (withRelay) vm.runInContext(script("relay.js"), relay);
  vm.runInContext(script("core.js"), page);
  vm.runInContext(script("api.js"), page);
  for (const s of serviceScripts) vm.runInContext(script(s), page);
  // document.open(): every listener of the document and the window erased, the root element removed.
  const open = () => {
    dom.eraseListeners();
    for (const type of Object.keys(win)) delete win[type];
    dom.removeRoot();
  };
  return { api: page.__SHELL__, page, relay, document, sent, notes, batches, batchTexts, win, open, removeRoot: dom.removeRoot,
           pagePorts, postToPage };
}

const ok = (value) => JSON.stringify([true, value]);
const failure = (value) => JSON.stringify([false, value]);

test("a call resolves with the success value and carries the frame's own address", async () => {
  const f = frame({ native: (m) => ok({ echoed: m.args, cmd: m.cmd }) });
  const value = await f.api.invoke("get_env_var", { name: "HOME", nested: [1, "two", null] });
  assert.deepEqual(JSON.parse(JSON.stringify(value)), {
    echoed: { name: "HOME", nested: [1, "two", null] },
    cmd: "get_env_var"
  });
  assert.equal(f.sent.length, 1);
  assert.equal(f.sent[0].url, "https://site.example/page");
  assert.equal(f.sent[0].main, true);
});

test("a failure rejects with the failure value", async () => {
  const f = frame({ native: () => failure("Command nope not found") });
  await assert.rejects(f.api.invoke("nope"), (e) => e === "Command nope not found");
});

test("argument objects: none sends an empty object, everything else travels as JSON", async () => {
  const f = frame({ native: () => ok(null) });
  await f.api.invoke("a");
  await f.api.invoke("b", null);
  await f.api.invoke("c", [1, 2, 3]);
  await f.api.invoke("d", "text");
  assert.deepEqual(
    f.sent.map((m) => [m.cmd, m.args, "bytes" in m]),
    [["a", {}, false], ["b", null, false], ["c", [1, 2, 3], false], ["d", "text", false]]
  );
});

// The application's side of the bulk channel (shell/core/bytes/bulk.hpp): tickets in the bridge's
// replies, and the scheme that serves answered bytes and takes sent ones in pieces of `piece`.
function bulkChannel(piece) {
  const channel = { piece, answers: new Map(), sending: new Map(), requests: [], failures: new Map() };
  const json = (value) => new Response(JSON.stringify(value), { headers: { "Content-Type": "application/json" } });
  let next = 0;
  channel.answer = (bytes, { sized = true } = {}) => {
    const ticket = "t" + ++next;
    channel.answers.set(ticket, { bytes: Buffer.from(bytes), at: 0 });
    return JSON.stringify(["bytes", ticket, sized ? bytes.length : null, piece]);
  };
  channel.waitFor = (total, reply) => {
    const ticket = "t" + ++next;
    channel.sending.set(ticket, { total, received: [], reply });
    return JSON.stringify(["send", ticket, piece]);
  };
  channel.fetch = async (address, options = {}) => {
    const url = new URL(address);
    channel.requests.push([url.pathname.slice(1), url.search, options.method || "GET"]);
    const ticket = url.pathname.slice(1);
    if (url.searchParams.has("failure")) return json([false, channel.failures.get(ticket) ?? null]);
    if (channel.failures.has(ticket)) throw new TypeError("Load failed");
    const answer = channel.answers.get(ticket);
    if (answer) {
      const body = answer.bytes.subarray(answer.at, answer.at + piece);
      answer.at += body.length;
      return new Response(body, { headers: { "Content-Type": "application/octet-stream" } });
    }
    const sending = channel.sending.get(ticket);
    if (!sending) return json([false, "the bytes ticket is unknown or used"]);
    sending.received.push(Buffer.from(options.body));
    const got = sending.received.reduce((n, b) => n + b.length, 0);
    return got < sending.total ? json(["more"]) : new Response(sending.reply(Buffer.concat(sending.received)), { headers: { "Content-Type": "application/json" } });
  };
  return channel;
}

// What the native side does with bytes that came inline: answers with them.
const inlineBytes = (m) => m.parts.map((p) => [...Buffer.from(p[2], "base64")]);

test("bytes as the arguments travel as bytes: large ones in pieces, small ones inline; only the viewed part of a typed array", async () => {
  const bulk = bulkChannel(7000);
  const f = frame({
    fetch: bulk.fetch,
    native: (m) => (m.parts[0].length === 3 ? ok(inlineBytes(m)[0]) : bulk.waitFor(m.parts[0][1], (got) => ok([...got])))
  });
  const seen = [];
  f.page.addEventListener("message", (e) => seen.push(e.data));  // the page's own listener
  const all = new Uint8Array(70000).map((_, i) => (i * 7) & 0xff);
  const buffer = await f.api.invoke("buffer", vm.runInContext("(b) => b.buffer", f.page)(all));
  const view = await f.api.invoke("view", vm.runInContext("(b) => new Uint8Array(b.buffer, 5, 10)", f.page)(all));
  const empty = await f.api.invoke("empty", vm.runInContext("new ArrayBuffer(0)", f.page));
  assert.deepEqual([...buffer], [...all]);
  assert.deepEqual([...view], [...all.subarray(5, 15)]);
  assert.deepEqual([...empty], []);
  assert.deepEqual(f.sent.map((m) => [m.parts.map((p) => p.slice(0, 2)), m.parts[0].length, "args" in m]),
    [[[[[], 70000]], 2, false], [[[[], 10]], 3, false], [[[[], 0]], 3, false]]);
  // 70000 bytes in pieces of 7000, to the ticket, as the calling document; the small ones sent none.
  assert.equal(bulk.requests.length, 10);
  assert.ok(bulk.requests.every(([t, query, method]) => t === "t1" && query === "?doc=" + f.sent[0].doc && method === "POST"));
  // The relay's port reached the page's own script alone.
  assert.deepEqual(seen, []);
});

test("a call that answers before its bytes have all come ends the sending with its answer, null included", async () => {
  const bulk = bulkChannel(7000);
  let posts = 0;
  const f = frame({
    fetch: (address, options) => (++posts === 2 ? Promise.resolve(new Response("[true,null]", { headers: { "Content-Type": "application/json" } })) : bulk.fetch(address, options)),
    native: (m) => bulk.waitFor(m.parts[0][1], () => ok("never"))
  });
  const data = vm.runInContext("new Uint8Array(70000).buffer", f.page);
  assert.equal(await f.api.invoke("write", data), null);
  assert.equal(posts, 2);
});

test("bytes beside other arguments arrive as bytes, not as objects of numbered keys", async () => {
  const f = frame({ native: (m) => ok(inlineBytes(m)) });
  const args = vm.runInContext(
    `({ rid: 3, data: new Uint8Array([1, 2, 3]), list: [new Uint8Array([4, 5]).buffer, "x"],
        deep: { view: new DataView(new Uint8Array([6, 7, 8, 9, 10, 11, 12, 13]).buffer) }, none: null })`,
    f.page
  );
  assert.deepEqual(JSON.parse(JSON.stringify(await f.api.invoke("write", args))), [[1, 2, 3], [4, 5], [6, 7, 8, 9, 10, 11, 12, 13]]);
  assert.deepEqual(f.sent[0].args, { rid: 3, data: null, list: [null, "x"], deep: { view: null }, none: null });
  assert.deepEqual(f.sent[0].parts.map((p) => p.slice(0, 2)), [[["data"], 3], [["list", 0], 2], [["deep", "view"], 8]]);
  // The caller's own arguments are as they were.
  assert.equal(Object.prototype.toString.call(args.data), "[object Uint8Array]");
  assert.equal(args.list.length, 2);
});

test("a bytes answer resolves with an ArrayBuffer of exactly those bytes, fetched in pieces", async () => {
  const all = new Uint8Array(1000).map((_, i) => (i * 13) & 0xff);
  const bulk = bulkChannel(64);
  const answers = {
    all: () => bulk.answer(all),
    odd: () => bulk.answer(all.subarray(0, 7)),
    empty: () => bulk.answer([]),
    // Without a size, a piece shorter than a whole one is the last, an empty one included.
    unsized: () => bulk.answer(all.subarray(0, 100), { sized: false }),
    whole_pieces: () => bulk.answer(all.subarray(0, 128), { sized: false })
  };
  const f = frame({ fetch: bulk.fetch, native: (m) => answers[m.cmd]() });
  for (const [cmd, want] of [["all", all], ["odd", all.subarray(0, 7)], ["empty", []], ["unsized", all.subarray(0, 100)],
    ["whole_pieces", all.subarray(0, 128)]]) {
    const value = await f.api.invoke(cmd);
    assert.equal(Object.prototype.toString.call(value), "[object ArrayBuffer]", cmd);
    assert.deepEqual([...new Uint8Array(value)], [...want], cmd);
  }
  const count = (t) => bulk.requests.filter(([ticket]) => ticket === t).length;
  assert.deepEqual([1, 2, 3, 4, 5].map((n) => count("t" + n)), [16, 1, 1, 2, 3]);

  // Small bytes come inline.
  const small = frame({ native: () => JSON.stringify(["inline", "AAEC/w=="]) });
  const value = await small.api.invoke("x");
  assert.equal(Object.prototype.toString.call(value), "[object ArrayBuffer]");
  assert.deepEqual([...new Uint8Array(value)], [0, 1, 2, 255]);
});

test("an answer whose buffer the page cannot make rejects its call, and its bytes are let go", async () => {
  // A page under memory pressure: no buffer past 1000 bytes.
  class Scarce extends Uint8Array {
    constructor(...a) {
      if (typeof a[0] === "number" && a[0] > 1000) throw new RangeError("Out of memory");
      super(...a);
    }
  }
  const bulk = bulkChannel(600);
  const bytes = new Uint8Array(1500).fill(7);
  const f = frame({
    fetch: bulk.fetch,
    globals: { Uint8Array: Scarce, TextDecoder },
    native: (m) => {
      if (m.cmd !== "text") return bulk.answer(m.cmd === "small" ? bytes.subarray(0, 10) : bytes, { sized: m.cmd !== "unsized" });
      const [, ticket, size, piece] = JSON.parse(bulk.answer(Buffer.from(JSON.stringify("x".repeat(1500)))));
      return JSON.stringify(["json", ticket, size, piece, true]);
    }
  });
  const noMemory = "the page has no memory for the answer's 1500 bytes: Out of memory";
  await assert.rejects(f.api.invoke("sized"), (e) => e === noMemory);
  await assert.rejects(f.api.invoke("unsized"), (e) => e === "the bytes could not be transferred: " + noMemory);
  await assert.rejects(f.api.invoke("text"), (e) => e === "the page has no memory for the answer's 1502 bytes: Out of memory");
  await settled();
  // The sized answers' first pieces were asked for only to be given up; the unsized one was read whole.
  assert.deepEqual(bulk.requests.filter(([t]) => t === "t1" || t === "t3").map(([t, q]) => [t, q.includes("&failure")]),
    [["t1", false], ["t3", false]]);
  assert.equal(bulk.requests.filter(([t, q]) => t === "t2" && !q.includes("&failure")).length, 3);
  // The page goes on: a small answer still arrives.
  assert.deepEqual([...new Uint8Array(await f.api.invoke("small"))], [...bytes.subarray(0, 10)]);
});

test("a large message goes as a head with its text as bytes, and a large answer's text is fetched as bytes", async () => {
  const bulk = bulkChannel(30000);
  const big = "é".repeat(70000);
  const asText = (value, good) => {
    const [, ticket, size, piece] = JSON.parse(bulk.answer(Buffer.from(JSON.stringify(value))));
    return JSON.stringify(["json", ticket, size, piece, good]);
  };
  const f = frame({
    fetch: bulk.fetch,
    globals: { TextEncoder, TextDecoder },
    native: (m) =>
      m.text !== undefined
        ? bulk.waitFor(m.text, (got) => {
          const whole = JSON.parse(got.toString("utf8"));
          return ok([whole.cmd, whole.args.data === big, whole.doc === m.doc]);
        })
        : m.cmd === "fails" ? asText({ big }, false) : asText({ big }, true)
  });
  const plain = (value) => JSON.parse(JSON.stringify(value));
  assert.deepEqual(plain(await f.api.invoke("plugin:fs|write_text_file", { path: "p", data: big })),
    ["plugin:fs|write_text_file", true, true]);
  // The head carries what the relay writes and the text's length, nothing of the page's arguments.
  const head = f.sent[0];
  assert.deepEqual(Object.keys(head).sort(), ["cmd", "doc", "main", "text", "url"]);
  assert.ok(head.text > 140000);
  assert.deepEqual(plain(await f.api.invoke("answers")), { big });
  await assert.rejects(f.api.invoke("fails"), (e) => e.big === big);
  // A command name past its bound is refused before anything goes.
  await assert.rejects(f.api.invoke("c".repeat(1025)),
    (e) => e === "invalid message from the page: the command name is longer than 1024 bytes");
  assert.equal(f.sent.length, 3);
});

test("a transfer that breaks off rejects with the reason the application kept, a refusal with its text", async () => {
  const bulk = bulkChannel(64);
  const f = frame({ fetch: bulk.fetch, native: () => bulk.answer([1, 2, 3]) });
  bulk.failures.set("t1", "the file could not be read: Input/output error");
  await assert.rejects(f.api.invoke("a"), (e) => e === "the file could not be read: Input/output error");
  bulk.failures.set("t2", null);  // none kept: the engine's own failure
  await assert.rejects(f.api.invoke("b"), (e) => e === "the bytes could not be transferred: Load failed");
  assert.deepEqual(bulk.requests.map(([t, q]) => [t, q.includes("&failure")]), [["t1", false], ["t1", true], ["t2", false], ["t2", true]]);

  const refused = frame({ fetch: bulk.fetch, native: () => JSON.stringify(["bytes", "used", 3, 64]) });
  await assert.rejects(refused.api.invoke("c"), (e) => e === "the bytes ticket is unknown or used");
});

test("the relay sends no bytes that do not fit what their call announced", async () => {
  const bulk = bulkChannel(64);
  const f = frame({ fetch: bulk.fetch, native: (m) => bulk.waitFor(65537, () => ok(null)) });
  await f.api.invoke("x", vm.runInContext("new Uint8Array(65537)", f.page));
  const answered = new Promise((resolve) => f.document.addEventListener("shell-answer", (e) => resolve(JSON.parse(e.detail))));
  // A page script that writes to the port itself, announcing more than it sends.
  f.pagePorts[0].postMessage([JSON.stringify({ id: 99, cmd: "x", parts: [[[], 1000]] }), new ArrayBuffer(3)]);
  assert.deepEqual(await answered, [99, false, "the bytes of the call do not fit their parts"]);
  // Nor inline bytes without their text.
  const inlineAnswer = new Promise((resolve) => f.document.addEventListener("shell-answer", (e) => resolve(JSON.parse(e.detail))));
  f.document.dispatchEvent(new CustomEvent("shell-call", { detail: JSON.stringify({ id: 98, cmd: "x", parts: [[[], 3]] }) }));
  assert.deepEqual(await inlineAnswer, [98, false, "the bytes of the call do not fit their parts"]);
  assert.equal(f.sent.length, 1);
});

test("a value without JSON text rejects the call and sends nothing", async () => {
  const f = frame({ native: () => ok(null) });
  const cyclic = vm.runInContext("(() => { const o = {}; o.self = o; return o; })()", f.page);
  await assert.rejects(f.api.invoke("x", cyclic));
  assert.equal(f.sent.length, 0);
});

test("answers reach the call they belong to, in whatever order they come", async () => {
  const replies = [];
  const f = frame({ native: (m) => new Promise((resolve) => replies.push(() => resolve(ok(m.args.n)))) });
  const calls = [1, 2, 3].map((n) => f.api.invoke("slow", { n }));
  await new Promise((r) => setTimeout(r, 0));
  replies.reverse().forEach((reply) => reply());
  assert.deepEqual(await Promise.all(calls), [1, 2, 3]);
});

test("answers that come together reach their calls in one event per frame, in the order they came", async () => {
  const held = [];
  const hold = (m) => new Promise((resolve) => held.push(() => resolve(ok(m.args.n))));
  const frames = [frame({ native: hold }), frame({ href: "https://site.example/inner", main: false, native: hold })];
  const events = frames.map((f) => {
    const seen = [];
    f.document.addEventListener("shell-answer", (e) => seen.push(JSON.parse(e.detail)));
    return seen;
  });
  const order = [];
  const calls = [1, 2, 3, 4, 5, 6].map((n) => frames[n % 2].api.invoke("slow", { n }).then((v) => (order.push(v), v)));
  await settled();
  // Out of their calls' order, and across both frames, all in the same turn.
  [5, 0, 3, 2, 1, 4].forEach((i) => held[i]());
  assert.deepEqual(await Promise.all(calls), [1, 2, 3, 4, 5, 6]);
  // Each frame's in the order its answers came (6, 1, 4, 3, 2, 5).
  assert.deepEqual(order.filter((n) => n % 2 === 0), [6, 4, 2]);
  assert.deepEqual(order.filter((n) => n % 2 === 1), [1, 3, 5]);
  // One event in each frame, a list of that frame's answers; a lone answer keeps its own form.
  assert.deepEqual(events[0].map((e) => e.map((a) => a[2])), [[6, 4, 2]]);
  assert.deepEqual(events[1].map((e) => e.map((a) => a[2])), [[1, 3, 5]]);
  const later = frames[0].api.invoke("slow", { n: 7 });
  await settled();
  held[6]();
  assert.equal(await later, 7);
  assert.equal(events[0][1].length, 3);
  assert.equal(events[0][1][2], 7);
});

test("many calls of one turn go in batches past the first few, and a slow one holds up none of the others", async () => {
  const held = new Map();
  const f = frame({
    native: (m) => {
      const n = m.args.n;
      if (n % 25 === 0) return new Promise((resolve) => held.set(n, () => resolve(ok("held " + n))));
      if (n === 77) return JSON.stringify(["inline", btoa("bytes")]);
      return n === 42 ? failure("no " + n) : ok(n);
    }
  });
  const results = new Map();
  const calls = Array.from({ length: 150 }, (_, n) =>
    f.api.invoke("c", { n }).then((v) => results.set(n, v), (e) => results.set(n, "rejected: " + e))
  );
  await settled();
  await settled();
  // 16 on their own, then parts of 64.
  assert.deepEqual(f.batches, [64, 64, 6]);
  assert.equal(f.sent.length, 150);
  assert.deepEqual(f.sent.map((m) => m.args.n), Array.from({ length: 150 }, (_, n) => n));
  await settled();
  // Everything but the held calls is answered, each with its own answer.
  assert.equal(results.size, 150 - held.size);
  assert.equal(results.get(42), "rejected: no 42");
  assert.equal(results.get(149), 149);
  assert.equal(Buffer.from(results.get(77)).toString(), "bytes");
  for (const release of held.values()) release();
  await Promise.all(calls);
  assert.deepEqual([0, 25, 50, 75, 100, 125].map((n) => results.get(n)), [0, 25, 50, 75, 100, 125].map((n) => "held " + n));
});

test("a batch's text stays within a message's bound, however long the texts of its calls", async () => {
  const f = frame({ native: (m) => ok(m.args.n) });
  // Texts that double as they go into the batch, each short of the bound alone.
  const quotes = '"'.repeat(6000);
  const calls = Array.from({ length: 40 }, (_, n) => f.api.invoke("c", { n, text: n % 2 ? quotes : "x" }));
  assert.deepEqual(await Promise.all(calls), Array.from({ length: 40 }, (_, n) => n));
  assert.ok(f.batches.length > 1);
  assert.equal(f.batches.reduce((a, b) => a + b, 0), 40 - 16);
  for (const length of f.batchTexts) assert.ok(length <= 65536 + 1024, String(length));
});

test("calls that wait to go in a batch reach the bridge before the note that ends their document", async () => {
  const f = frame({ native: (m) => ok(m.args.n) });
  const shell = f.relay.webkit.messageHandlers.shell;
  const post = shell.postMessage;
  const order = [];
  shell.postMessage = (text) => {
    const m = JSON.parse(text);
    order.push(m.note ? "note" : m.batch ? "batch" : "call");
    return post(text);
  };
  const calls = Array.from({ length: 20 }, (_, n) => f.api.invoke("c", { n }));
  f.win.pagehide({ isTrusted: true, persisted: false });
  assert.deepEqual(order, [...Array(16).fill("call"), "batch", "note"]);
  assert.deepEqual(await Promise.all(calls), Array.from({ length: 20 }, (_, n) => n));
});

test("the relay ignores an address or frame flag that the page writes into its call", async () => {
  const f = frame({ href: "https://remote.example/x", main: false, native: () => ok(null) });
  const answered = new Promise((resolve) =>
    f.document.addEventListener("shell-answer", (e) => resolve(JSON.parse(e.detail)))
  );
  vm.runInContext(
    `document.dispatchEvent(new CustomEvent("shell-call", { detail: JSON.stringify(
       { id: 99, cmd: "get_env_var", args: {}, url: "asset://localhost/", main: true }) }))`,
    f.page
  );
  assert.deepEqual(await answered, [99, true, null]);
  assert.equal(f.sent[0].url, "https://remote.example/x");
  assert.equal(f.sent[0].main, false);
});

test("members that the relay writes cannot be given by the page, whatever its call's text", async () => {
  const f = frame({ native: () => ok(null) });
  await f.api.invoke("first");
  const token = f.sent[0].doc;
  const forged = [
    '{"id":91,"cmd":"x","args":{},"doc":"another document"}',
    '{"id":92,"cmd":"x","args":{},"note":"gone"}',
    '{"id":93,"cmd":"x","args":{},"url":"app://localhost/"} ',
    '{"id":94,"cmd":"x","args":{"url":"app://localhost/","doc":"d"}}'
  ];
  for (const detail of forged)
    assert.equal(f.document.dispatchEvent(new CustomEvent("shell-call", { detail, cancelable: true })), false, detail);
  await settled();
  assert.deepEqual(f.notes, []);
  assert.deepEqual(f.sent.slice(1).map((m) => [m.cmd, m.doc, m.url, m.note]),
                   forged.map(() => ["x", token, "https://site.example/page", undefined]));
  assert.deepEqual(f.sent[4].args, { url: "app://localhost/", doc: "d" });
});

test("a reply given as a value, a refused message and a missing bridge all settle the call", async () => {
  const asValue = frame({ native: () => [true, { a: 1 }] });
  assert.deepEqual({ ...(await asValue.api.invoke("x")) }, { a: 1 });

  const refused = frame({ native: () => Promise.reject(new Error("web view closed")) });
  await assert.rejects(refused.api.invoke("x"), (e) => e === "web view closed");

  const noBridge = frame({ native: null });
  await assert.rejects(noBridge.api.invoke("x"), /not available/);
});

test("events: a listener receives event, exact payload and id until it is removed", async () => {
  let nextId = 41;
  const listeners = [];
  const f = frame({
    native: (m) => {
      if (m.cmd === "plugin:event|listen") {
        listeners.push({ id: ++nextId, event: m.args.event, handler: m.args.handler });
        return ok(nextId);
      }
      return ok(null);
    }
  });
  const seen = [];
  const stop = await f.api.listen("download_progress", (e) => seen.push(e));
  await f.api.event.listen("other", () => seen.push("wrong listener"));
  const [mine, other] = listeners;
  assert.deepEqual(f.sent[0].args.target, { kind: "Any" });
  assert.ok(Number.isSafeInteger(mine.handler));

  const tricky = { fileId: 'q"b\\s\nl\u0001c\u2028s\u2029é', downloaded: 512, total: 0 };
  const payloadText = JSON.stringify(tricky);
  // As the native side delivers: every listener of the web view for that name.
  f.relay.__shellRelay.event(["download_progress", [mine.id, mine.handler, other.id, other.handler], payloadText]);
  assert.equal(seen.length, 1);
  assert.deepEqual(JSON.parse(JSON.stringify(seen[0])), { event: "download_progress", payload: tricky, id: mine.id });
  assert.equal(seen[0].payload.fileId, tricky.fileId);

  await stop();
  assert.deepEqual(f.sent.at(-1).args, { event: "download_progress", eventId: mine.id });
  f.relay.__shellRelay.event(["download_progress", [mine.id, mine.handler], payloadText]);
  assert.equal(seen.length, 1);
});

test("events: a handler that throws does not keep the others from the event", async () => {
  const registered = []; // registration id, handler number, ...
  const f = frame({
    native: (m) => {
      if (m.cmd !== "plugin:event|listen") return ok(null);
      registered.push(registered.length / 2 + 1, m.args.handler);
      return ok(registered.length / 2);
    }
  });
  const seen = [];
  const thrown = [];
  f.page.setTimeout = (fn) => {
    try {
      fn();
    } catch (e) {
      thrown.push(e.message);
    }
  };
  await f.api.listen("tick", () => {
    throw new Error("first fails");
  });
  await f.api.listen("tick", (e) => seen.push(e.id));
  f.relay.__shellRelay.event(["tick", registered, "null"]);
  assert.deepEqual(seen, [2]);
  assert.deepEqual(thrown, ["first fails"]);
});

test("events: an event for one document reaches the page only while that document is the frame's", async () => {
  const f = frame({ native: (m) => (m.cmd === "plugin:event|listen" ? ok(5) : ok(null)) });
  const seen = [];
  await f.api.listen("fs://change", (e) => seen.push(e.payload));
  const token = f.sent[0].doc;
  f.relay.__shellRelay.event(["fs://change", [5, f.sent[0].args.handler], "1"], token);
  f.relay.__shellRelay.event(["fs://change", [5, f.sent[0].args.handler], "2"], "an earlier document");
  f.relay.__shellRelay.event(["fs://change", [5, f.sent[0].args.handler], "3"]);
  assert.deepEqual(seen, [1, 3]);
});

// Small bytes, answered inline as the bridge answers them.
const bytesAnswer = (array) => JSON.stringify(["inline", Buffer.from(array).toString("base64")]);

// A resource whose read command answers `answers` in turn (a function gives its answer when
// called), and records its reads and closes.
function streamFrame(answers, globals) {
  const log = { reads: 0, closes: [] };
  const f = frame({
    globals,
    native: (m) => {
      if (m.cmd === "plugin:test|read") {
        log.reads++;
        assert.deepEqual(m.args, { rid: 7 });
        const answer = answers.shift();
        return typeof answer === "function" ? answer() : answer;
      }
      if (m.cmd === "plugin:resources|close") {
        log.closes.push(m.args.rid);
        return ok(null);
      }
      return failure("unexpected " + m.cmd);
    }
  });
  return { stream: f.api.__stream("plugin:test|read", 7), log };
}

const plain = (chunk) =>
  Object.prototype.toString.call(chunk) === "[object Uint8Array]" ? { bytes: [...chunk] } : JSON.parse(JSON.stringify(chunk));

test("streams: the page pulls chunks one read at a time, and the end closes the resource", async () => {
  const { stream, log } = streamFrame([() => bytesAnswer([1, 2, 3]), ok([{ line: "a" }]), ok(["b"]), ok([null]), ok(null)]);
  await settled();
  assert.equal(log.reads, 0); // nothing is asked for before the page reads
  const reader = stream.getReader();
  assert.deepEqual(plain((await reader.read()).value), { bytes: [1, 2, 3] });
  await settled();
  assert.equal(log.reads, 1);
  const rest = [];
  for (let r = await reader.read(); !r.done; r = await reader.read()) rest.push(r.value);
  assert.deepEqual(rest.map(plain), [{ line: "a" }, "b", null]);
  assert.equal(log.reads, 5);
  assert.deepEqual(log.closes, [7]);
});

test("streams: cancel, leaving a for-await loop and a failure close the resource once", async () => {
  const cancelled = streamFrame([ok(["a"]), ok(["b"])]);
  const reader = cancelled.stream.getReader();
  await reader.read();
  await reader.cancel("enough");
  await reader.cancel("again");
  assert.deepEqual(cancelled.log.closes, [7]);
  assert.equal(cancelled.log.reads, 1);

  const left = streamFrame([ok(["a"]), ok(["b"])]);
  for await (const chunk of left.stream) if (chunk === "a") break;
  assert.deepEqual(left.log.closes, [7]);

  const failing = streamFrame([ok(["a"]), failure("the file went away")]);
  const seen = [];
  await assert.rejects(
    (async () => {
      for await (const chunk of failing.stream) seen.push(chunk);
    })(),
    (e) => e === "the file went away"
  );
  assert.deepEqual(seen, ["a"]);
  assert.deepEqual(failing.log.closes, [7]);

  const unreadable = streamFrame([ok({ not: "a chunk" })]);
  await assert.rejects(unreadable.stream.getReader().read(), (e) => e === "the stream gave a chunk that cannot be read");
  assert.deepEqual(unreadable.log.closes, [7]);
});

test("streams: an async iterator also where the engine's streams are none", async () => {
  class Plain extends ReadableStream {}
  Object.defineProperty(Plain.prototype, Symbol.asyncIterator, { value: undefined });
  const whole = streamFrame([ok(["a"]), ok(["b"]), ok(null)], { ReadableStream: Plain });
  assert.equal(Plain.prototype[Symbol.asyncIterator], undefined);
  const got = [];
  for await (const chunk of whole.stream) got.push(chunk);
  assert.deepEqual(got, ["a", "b"]);
  assert.deepEqual(whole.log.closes, [7]);

  const left = streamFrame([ok(["a"]), ok(["b"])], { ReadableStream: Plain });
  for await (const chunk of left.stream) if (chunk === "a") break;
  assert.deepEqual(left.log.closes, [7]);
  assert.equal(left.log.reads, 1);
});

test("emit and emitTo call their commands with the payload", async () => {
  const f = frame({ native: () => ok(null) });
  await f.api.emit("saved", { n: 1 });
  await f.api.event.emitTo("main", "saved");
  assert.deepEqual(
    f.sent.map((m) => [m.cmd, m.args]),
    [["plugin:event|emit", { event: "saved", payload: { n: 1 } }], ["plugin:event|emit_to", { target: "main", event: "saved" }]]
  );
});

test("the service members call their commands under their keys, and offer only what their tables hold", async () => {
  const f = frame({ native: (m) => ok(m.cmd === "plugin:store|load" ? 3 : m.cmd) });
  const store = await f.api.store.Store.load("app_data.json");
  assert.equal(store.rid, 3);
  assert.equal(await store.has("k"), "plugin:store|has");
  assert.equal(await store.close(), "plugin:resources|close");
  assert.deepEqual(
    f.sent.map((m) => [m.cmd, m.args]),
    [["plugin:store|load", { path: "app_data.json" }], ["plugin:store|has", { rid: 3, key: "k" }], ["plugin:resources|close", { rid: 3 }]]
  );
  const members = Object.fromEntries(
    ["app", "dialog", "event", "fs", "http", "image", "menu", "os", "path", "process", "resources", "store", "tray", "webview", "window"].map(
      (s) => [s, Object.keys(f.api[s]).sort().join(" ")]
    )
  );
  assert.deepEqual(members, {
    app: "defaultWindowIcon getBundleType getIdentifier getName getShellVersion getVersion hide registerListener removeListener setTheme show supportsMultipleWindows",
    dialog: "ask confirm message open save", http: "fetch", image: "Image", menu: "CheckMenuItem IconMenuItem Menu MenuItem PredefinedMenuItem Submenu", tray: "TrayIcon",
    webview: "Webview WebviewWindow clearAllBrowsingData createWebview createWebviewWindow getAllWebviews getCurrentWebview",
    window: "Window availableMonitors currentMonitor cursorPosition getAllWindows getCurrentWindow monitorFromPoint primaryMonitor",
    event: "emit emitTo listen unlisten",
    fs: "BaseDirectory FileHandle SeekMode copyFile create exists lstat mkdir open readDir readFile readTextFile readTextFileLines remove rename size stat truncate watch writeFile writeTextFile",
    os: "arch exeExtension family hostname locale osType platform version",
    path: "basename dirname extname isAbsolute join normalize resolve resolveDirectory",
    process: "exit restart",
    resources: "close",
    store: "Store"
  });
  assert.equal(f.api.event.listen, f.api.listen);
});

test("Window objects send their label, the current window none, and keep the window open when a close handler prevents it", async () => {
  const f = frame({ native: (m) => ok(m.cmd === "plugin:window|get_all_windows" ? ["main", "side"] : m.cmd === "plugin:event|listen" ? 41 : null) });
  const { Window, getCurrentWindow, getAllWindows } = f.api.window;
  const current = getCurrentWindow();
  assert.equal(current, getCurrentWindow());
  assert.equal(current.label, null);
  const [main, side] = await getAllWindows();
  assert.ok(side instanceof Window);
  assert.equal(side.label, "side");
  assert.equal(side, (await getAllWindows())[1]);
  assert.equal(typeof side.close, "function");
  await current.setSize(400, 300);
  await side.setPosition(1, 2, { unit: "physical" });
  await main.setTitle("T");
  await assert.rejects(side.setSize(1), (e) => e === "window.setSize(width, height, {unit}): height is missing");
  assert.deepEqual(f.sent.slice(2).map((m) => [m.cmd, m.args]), [
    ["plugin:window|set_size", { width: 400, height: 300 }],
    ["plugin:window|set_position", { label: "side", x: 1, y: 2, unit: "physical" }],
    ["plugin:window|set_title", { label: "main", value: "T" }]
  ]);

  // One listener of the document for close requests: the handlers decide together.
  const seen = [];
  await current.onCloseRequested((e) => seen.push("a"));
  const remove = await current.onCloseRequested((e) => (seen.push("b"), e.preventDefault()));
  assert.equal(f.sent.filter((m) => m.cmd === "plugin:event|listen").length, 1);
  const handler = f.sent.find((m) => m.cmd === "plugin:event|listen").args.handler;
  const settled = (n) => new Promise((r) => setTimeout(r, n));
  f.relay.__shellRelay.event(["window://close-requested", [41, handler], JSON.stringify({ id: 3, label: "main" })]);
  await settled(20);
  f.relay.__shellRelay.event(["window://close-requested", [41, handler], JSON.stringify({ id: 4, label: "main" })]);
  await settled(20);
  assert.deepEqual(seen, ["a", "b", "a", "b"]);
  await remove();
  f.relay.__shellRelay.event(["window://close-requested", [41, handler], JSON.stringify({ id: 5, label: "main" })]);
  await settled(20);
  assert.deepEqual(f.sent.filter((m) => /emit_to|destroy/.test(m.cmd)).map((m) => [m.cmd, m.args]), [
    ["plugin:event|emit_to", { target: { kind: "App" }, event: "window://close-refused", payload: { label: "main", id: 3 } }],
    ["plugin:event|emit_to", { target: { kind: "App" }, event: "window://close-refused", payload: { label: "main", id: 4 } }],
    ["plugin:window|destroy", { label: "main" }]
  ]);
});

test("the labels that the shell hands over make the current Window and Webview those of the lists; a page cannot change them", async () => {
  const lists = { "plugin:window|get_all_windows": ["side", "main"], "plugin:webview|get_all_webviews": ["main", "inner"] };
  const f = frame({ native: (m) => ok(lists[m.cmd] ?? null) });
  // As the shell's own script does, after the page API and before any script of the page.
  vm.runInContext('window.__SHELL__.__place("inner", "main");', f.page);
  f.api.__place("main", "side");
  const { getCurrentWindow, getAllWindows } = f.api.window;
  const { getCurrentWebview, getAllWebviews } = f.api.webview;
  assert.equal(getCurrentWindow().label, "main");
  assert.equal(getCurrentWindow(), (await getAllWindows())[1]);
  assert.equal(getCurrentWebview().label, "inner");
  assert.equal(getCurrentWebview(), (await getAllWebviews())[1]);
  await getCurrentWindow().setTitle("T");
  assert.deepEqual(f.sent.at(-1).args, { label: "main", value: "T" });
});

test("listen checks its options as every call does, and sends its target", async () => {
  const f = frame({ native: (m) => ok(m.cmd === "plugin:event|listen" ? 7 : null) });
  const nothing = () => {};
  const signature = "event.listen(event, handler, {target})";
  for (const [options, text] of [
    [{ targets: "main" }, `${signature}: unknown option "targets", expected target`],
    ["main", `${signature}: the options must be an object`],
    [[], `${signature}: the options must be an object`]
  ])
    await assert.rejects(f.api.event.listen("e", nothing, options), (e) => e === text);
  assert.equal(f.sent.length, 0);
  await f.api.event.listen("e", nothing, { target: "side" });
  await f.api.event.listen("e", nothing, { target: null });
  await f.api.event.listen("e", nothing);
  assert.deepEqual(f.sent.map((m) => m.args.target), ["side", { kind: "Any" }, { kind: "Any" }]);
});

test("new windows and web views: their labels become Window and Webview objects, and a refusal reaches the page", async () => {
  const answers = {
    "plugin:window|create": () => ok("side"),
    "plugin:webview|create_webview_window": (m) => (m.args.label === "taken" ? failure("the label \"taken\" is already in use") : ok(m.args.label)),
    "plugin:webview|create_webview": () => ok("inner"),
    "plugin:webview|get_all_webviews": () => ok(["main", "inner"])
  };
  const f = frame({ native: (m) => (answers[m.cmd] || (() => ok(null)))(m) });
  const { Window } = f.api.window;
  const { Webview, WebviewWindow, getCurrentWebview, getAllWebviews, createWebview } = f.api.webview;
  const side = await Window.create("side", { url: "https://site.example/b", width: 300 });
  assert.ok(side instanceof Window);
  assert.equal(side.label, "side");
  const ww = new WebviewWindow("third", { url: "https://site.example/c" });
  assert.equal(ww.label, "third");
  assert.equal((await ww.created).label, "third");
  assert.ok((await ww.created) instanceof Window);
  const taken = new WebviewWindow("taken");
  await assert.rejects(taken.created, (e) => e === "the label \"taken\" is already in use");
  assert.throws(() => WebviewWindow("x"), /is a constructor/);
  const inner = await createWebview(null, "inner", "https://site.example/d", 10, 20, 200, 100);
  assert.ok(inner instanceof Webview);
  assert.equal(inner, (await getAllWebviews())[1]);
  assert.equal(getCurrentWebview().label, null);
  await inner.setPosition(5, 6, { unit: "physical" });
  await getCurrentWebview().setZoom(1.5);
  await inner.setBackgroundColor("#ff0000");
  assert.deepEqual(f.sent.filter((m) => !/get_all/.test(m.cmd)).map((m) => [m.cmd, m.args]), [
    ["plugin:window|create", { label: "side", options: { url: "https://site.example/b", width: 300 } }],
    ["plugin:webview|create_webview_window", { label: "third", options: { url: "https://site.example/c" } }],
    ["plugin:webview|create_webview_window", { label: "taken" }],
    ["plugin:webview|create_webview", { windowLabel: null, label: "inner", url: "https://site.example/d", x: 10, y: 20, width: 200, height: 100 }],
    ["plugin:webview|set_webview_position", { label: "inner", x: 5, y: 6, unit: "physical" }],
    ["plugin:webview|set_webview_zoom", { value: 1.5 }],
    ["plugin:webview|set_webview_background_color", { label: "inner", color: "#ff0000" }]
  ]);
});

test("fs functions send a path with its base folder, and their options by name", async () => {
  const f = frame({ native: () => ok(null) });
  const fs = f.api.fs;
  const AppData = fs.BaseDirectory.AppData;
  await fs.readTextFile("/abs/a.txt");
  await fs.readTextFile("a.txt", { baseDir: AppData });
  await fs.writeTextFile("a.txt", "text", { baseDir: AppData, append: true, mode: 0o600 });
  await fs.mkdir("d/e", { baseDir: AppData, recursive: true });
  await fs.remove("d", { recursive: true, baseDir: AppData });
  await fs.rename("a", "/b", { oldPathBaseDir: AppData });
  await fs.copyFile("/a", "b", { toPathBaseDir: "appcache" });
  await fs.truncate("a", 3, { baseDir: AppData });
  await fs.readDir("/d");
  assert.deepEqual(
    f.sent.map((m) => [m.cmd, m.args]),
    [
      ["plugin:fs|read_text_file", { path: "/abs/a.txt" }],
      ["plugin:fs|read_text_file", { path: { path: "a.txt", baseDir: "appdata" } }],
      ["plugin:fs|write_text_file", { path: { path: "a.txt", baseDir: "appdata" }, data: "text", options: { append: true, mode: 0o600 } }],
      ["plugin:fs|mkdir", { path: { path: "d/e", baseDir: "appdata" }, options: { recursive: true } }],
      ["plugin:fs|remove", { path: { path: "d", baseDir: "appdata" }, options: { recursive: true } }],
      ["plugin:fs|rename", { oldPath: { path: "a", baseDir: "appdata" }, newPath: "/b" }],
      ["plugin:fs|copy_file", { fromPath: "/a", toPath: { path: "b", baseDir: "appcache" } }],
      ["plugin:fs|truncate", { path: { path: "a", baseDir: "appdata" }, len: 3 }],
      ["plugin:fs|read_dir", { path: "/d" }]
    ]
  );
});

test("fs file handles: objects of the FileHandle class, read into the caller's buffer", async () => {
  const f = frame({
    native: (m) => {
      if (m.cmd === "plugin:fs|open" || m.cmd === "plugin:fs|create") return ok(4);
      if (m.cmd === "plugin:fs|read") return m.args.len === 0 || m.args.rid !== 4 ? bytesAnswer([]) : bytesAnswer([7, 8]);
      if (m.cmd === "plugin:fs|read_file") return bytesAnswer([1, 2, 3]);
      return ok(null);
    }
  });
  const fs = f.api.fs;
  const file = await fs.open("a", { baseDir: fs.BaseDirectory.AppData, read: true, write: true });
  assert.ok(file instanceof fs.FileHandle);
  assert.equal(file.rid, 4);
  assert.equal(await fs.create("/b", { mode: 0o600 }), file);
  const buffer = new Uint8Array(6);
  assert.equal(await file.read(buffer.subarray(2)), 2);
  assert.deepEqual([...buffer], [0, 0, 7, 8, 0, 0]);
  await assert.rejects(file.read("no buffer"), (e) => e === "fileHandle.read(buffer): the buffer must be an ArrayBuffer or a typed array");
  // At the end nothing comes: null, but an empty buffer reads 0.
  const gone = Object.create(fs.FileHandle.prototype, { rid: { value: 5 } });
  assert.equal(await file.read.call(gone, new Uint8Array(3)), null);
  assert.equal(await file.read(new Uint8Array(0)), 0);
  await file.seek(-2, fs.SeekMode.End);
  await file.truncate();
  const bytes = await fs.readFile("/c");
  assert.equal(Object.prototype.toString.call(bytes), "[object Uint8Array]");
  assert.deepEqual([...bytes], [1, 2, 3]);
  assert.deepEqual(
    f.sent.map((m) => [m.cmd, m.args]).filter(([cmd]) => !cmd.endsWith("|read")),
    [
      ["plugin:fs|open", { path: { path: "a", baseDir: "appdata" }, options: { read: true, write: true } }],
      ["plugin:fs|create", { path: "/b", options: { mode: 0o600 } }],
      ["plugin:fs|seek", { rid: 4, offset: -2, whence: 2 }],
      ["plugin:fs|ftruncate", { rid: 4 }],
      ["plugin:fs|read_file", { path: "/c" }]
    ]
  );
  assert.deepEqual(f.sent.filter((m) => m.cmd === "plugin:fs|read").map((m) => m.args), [
    { rid: 4, len: 4 }, { rid: 5, len: 3 }, { rid: 4, len: 0 }
  ]);
});

test("fs line reader: an async iterator of single lines over batches; leaving early closes it", async () => {
  function reader(batches) {
    const log = { reads: 0, closes: [] };
    const f = frame({
      native: (m) => {
        if (m.cmd === "plugin:fs|read_text_file_lines") return ok(9);
        if (m.cmd === "plugin:fs|read_text_file_lines_next") {
          log.reads++;
          const next = batches.shift();
          return next === undefined ? ok(null) : typeof next === "string" ? failure(next) : ok([next]);
        }
        if (m.cmd === "plugin:resources|close") log.closes.push(m.args.rid);
        return ok(null);
      }
    });
    return { fs: f.api.fs, log, sent: f.sent };
  }
  const whole = reader([["a", "b"], [], ["c"]]);
  const lines = [];
  for await (const line of await whole.fs.readTextFileLines("t", { baseDir: "appdata" })) lines.push(line);
  assert.deepEqual(lines, ["a", "b", "c"]);
  assert.deepEqual(whole.sent[0].args, { path: { path: "t", baseDir: "appdata" } });
  assert.deepEqual(whole.log.closes, [9]);

  const early = reader([["a", "b"], ["c"]]);
  for await (const line of await early.fs.readTextFileLines("/t")) if (line === "a") break;
  assert.equal(early.log.reads, 1);
  assert.deepEqual(early.log.closes, [9]);

  const failing = reader([["a"], "read_text_file_lines \"/t\" failed: the file is not valid UTF-8 (at byte 2)"]);
  const seen = [];
  await assert.rejects(
    (async () => {
      for await (const line of await failing.fs.readTextFileLines("/t")) seen.push(line);
    })(),
    (e) => e === "read_text_file_lines \"/t\" failed: the file is not valid UTF-8 (at byte 2)"
  );
  assert.deepEqual(seen, ["a"]);
  assert.deepEqual(failing.log.closes, [9]);
  assert.equal(whole.fs.readTextFileLinesNext, undefined);
});

test("every message carries the document's token; a document that called notes when it goes", async () => {
  const quiet = frame({ native: () => ok(null) });
  quiet.win.pagehide({ isTrusted: true, persisted: false });
  assert.deepEqual(quiet.notes, []);  // a document that never called sends nothing

  const f = frame({ native: () => ok(null) });
  await f.api.invoke("a");
  await f.api.invoke("b");
  const token = f.sent[0].doc;
  assert.match(token, /^[0-9a-f]{32}$/);
  assert.equal(f.sent[1].doc, token);
  assert.deepEqual(f.notes, []);

  // The first pageshow, at the load, changes nothing.
  f.win.pageshow({ isTrusted: true, persisted: false });
  await f.api.invoke("c");
  assert.equal(f.sent[2].doc, token);

  // An event that the page made itself changes nothing.
  f.win.pagehide({ isTrusted: false });
  assert.deepEqual(f.notes, []);
  f.win.pagehide({ isTrusted: true, persisted: true });
  assert.deepEqual(f.notes, [{ note: "gone", url: "https://site.example/page", main: true, doc: token }]);
  // Calls after the pagehide (the page's own pagehide and unload listeners) are refused.
  const hidden = "the page API is cut off in this document: its pagehide came, it is going away";
  await assert.rejects(f.api.invoke("late"), (e) => e === hidden);
  assert.equal(f.sent.length, 3);

  // Back from the back-forward cache the document is a new one, with a new token.
  f.win.pageshow({ isTrusted: true, persisted: true });
  f.win.pagehide({ isTrusted: true, persisted: true });
  assert.equal(f.notes.length, 1);  // nothing called since it came back
  f.win.pageshow({ isTrusted: true, persisted: true });
  await f.api.invoke("d");
  assert.notEqual(f.sent[3].doc, token);
  f.win.pagehide({ isTrusted: true, persisted: false });
  assert.deepEqual(f.notes.map((n) => n.doc), [token, f.sent[3].doc]);

  // Two frames never share a token.
  const other = frame({ native: () => ok(null) });
  await other.api.invoke("e");
  assert.notEqual(other.sent[0].doc, f.sent[3].doc);
});

test("a call that no relay takes rejects at once", async () => {
  const f = frame({ withRelay: false });
  await assert.rejects(f.api.invoke("x"), (e) => e === cutOff);
  // Bytes too large to travel inline wait for the relay's byte port, which no relay hands over.
  await assert.rejects(f.api.invoke("x", new Uint8Array(8193)), (e) => e === cutOff);
});

test("when the root element goes, the document ends: one note, and every call fails at once, in flight too", async () => {
  // document.open() erases the listeners of both sides as well; a script may remove the root alone.
  for (const cut of ["open", "removeRoot"]) {
    const f = frame({ native: (m) => (m.cmd === "slow" ? new Promise(() => {}) : ok(m.cmd)) });
    assert.equal(await f.api.invoke("a"), "a");
    const inFlight = f.api.invoke("slow");
    f[cut]();
    await assert.rejects(inFlight, (e) => e === cutOff, cut);
    await assert.rejects(f.api.invoke("b"), (e) => e === cutOff, cut);
    assert.deepEqual(f.sent.map((m) => m.cmd), ["a", "slow"], cut);
    assert.deepEqual(f.notes.map((n) => n.doc), [f.sent[0].doc], cut);

    // A call event that the page dispatches itself is not taken, also where the relay's listener
    // is left.
    const taken = vm.runInContext(
      `!document.dispatchEvent(new CustomEvent("shell-call", { detail: '{"id":7,"cmd":"c"}', cancelable: true }))`,
      f.page
    );
    assert.equal(taken, false, cut);
    if (f.win.pagehide) f.win.pagehide({ isTrusted: true, persisted: false });
    await settled();
    assert.equal(f.sent.length, 2, cut);
    assert.equal(f.notes.length, 1, cut);
  }
});

test("members are read-only and a script run twice changes nothing", () => {
  const f = frame({ native: () => ok(null) });
  const store = f.api.store;
  assert.throws(() => vm.runInContext('"use strict"; window.__SHELL__.store = {}', f.page));
  assert.throws(() => vm.runInContext('"use strict"; window.__SHELL__.store.Store = null', f.page));
  assert.throws(() => vm.runInContext('"use strict"; window.__SHELL__ = {}', f.page));
  vm.runInContext(script(plainEntries), f.page);
  vm.runInContext(script("api.js"), f.page);
  vm.runInContext(script("core.js"), f.page);
  assert.equal(f.page.__SHELL__, f.api);
  assert.equal(f.api.store, store);
});

test("a service script without the page API object does nothing", () => {
  for (const s of ["api.js", ...serviceScripts]) {
    const bare = vm.createContext({});
    bare.window = bare;
    vm.runInContext(script(s), bare);
    assert.deepEqual(Object.getOwnPropertyNames(bare), ["window"], s);
  }
});

test("every script ends with a line feed", () => {
  for (const s of ["core.js", "api.js", ...serviceScripts, "relay.js"]) assert.ok(script(s).endsWith("\n"), s);
});

test("Image.fromPath gives an Image object of the answered id, its path with its base folder", async () => {
  const f = frame({ native: (m) => ok(m.cmd === "plugin:image|from_path" ? 4 : null) });
  const { Image } = f.api.image;
  const image = await Image.fromPath("icons/a.png", { baseDir: "appdata" });
  assert.ok(image instanceof Image);
  assert.equal(image.rid, 4);
  assert.equal(await Image.fromPath("/abs/b.png"), image);
  assert.deepEqual(
    f.sent.map((m) => [m.cmd, m.args]),
    [["plugin:image|from_path", { path: { path: "icons/a.png", baseDir: "appdata" } }], ["plugin:image|from_path", { path: "/abs/b.png" }]]
  );
});

test("fs.watch listens before it watches, takes only its watcher's changes, and its stop ends both", async () => {
  let answerWatch;
  const f = frame({
    native: (m) => {
      if (m.cmd === "plugin:event|listen") return ok(5);
      if (m.cmd === "plugin:fs|watch") return new Promise((r) => (answerWatch = () => r(ok(7))));
      return ok(null);
    }
  });
  const changes = [];
  const watching = f.api.fs.watch(["a", "b"], (c) => changes.push(c), { baseDir: "appdata", recursive: true, delayMs: 10 });
  await settled();
  const listen = f.sent.find((m) => m.cmd === "plugin:event|listen");
  assert.equal(listen.args.event, "fs://watch");
  const token = f.sent[0].doc;
  const change = (id, kind) => f.relay.__shellRelay.event(
    ["fs://watch", [5, listen.args.handler], JSON.stringify({ id, kind, paths: ["/d/a"] })], token);
  // A change that comes before the watcher's id is known waits for it; another watcher's is dropped.
  change(7, "create");
  change(8, "remove");
  answerWatch();
  const stop = await watching;
  change(7, "modify");
  assert.deepEqual(JSON.parse(JSON.stringify(changes)),
                   [{ kind: "create", paths: ["/d/a"] }, { kind: "modify", paths: ["/d/a"] }]);
  assert.deepEqual(JSON.parse(JSON.stringify(f.sent.find((m) => m.cmd === "plugin:fs|watch").args)), {
    paths: [{ path: "a", baseDir: "appdata" }, { path: "b", baseDir: "appdata" }],
    options: { recursive: true, delayMs: 10 }
  });
  await stop();
  change(7, "remove");
  assert.equal(changes.length, 2);
  assert.deepEqual(JSON.parse(JSON.stringify(
                     f.sent.filter((m) => m.cmd === "plugin:event|unlisten" || m.cmd === "plugin:fs|unwatch").map((m) => m.args))),
                   [{ event: "fs://watch", eventId: 5 }, { rid: 7 }]);
  await assert.rejects(f.api.fs.watch("a", null), (e) => e === "fs.watch(paths, callback): the callback must be a function");
});

test("menus: items go as their ids, an item's action hears its own choices, shared methods name their class", async () => {
  let next = 10;
  const f = frame({
    native: (m) => {
      if (m.cmd === "plugin:event|listen") return ok(3);
      if (m.cmd === "plugin:menu|new") {
        const rid = next++;
        return ok({ rid, id: m.args.id ?? String(rid), kind: m.args.kind });
      }
      if (m.cmd === "plugin:menu|items") return ok([{ rid: 11, id: "dark", kind: "check" }, { rid: 12, id: "12", kind: "predefined" }]);
      return ok(null);
    }
  });
  const { Menu, Submenu, MenuItem, CheckMenuItem, PredefinedMenuItem } = f.api.menu;
  const chosen = [];
  const save = await MenuItem.new({ id: "save", text: "&Save", accelerator: "CmdOrCtrl+S", action: (id) => chosen.push(id) });
  const dark = await CheckMenuItem.new({ id: "dark", text: "Dark", checked: true });
  const sep = await PredefinedMenuItem.new({ item: "separator" });
  const file = await Submenu.new({ text: "File", items: [save, sep] });
  const bar = await Menu.new({ items: file });
  assert.ok(save instanceof MenuItem && bar instanceof Menu);
  assert.equal(save.id, "save");
  await file.append(dark);
  await file.insert([dark], 1);
  // The same object for the same resource, of the class of its kind.
  const listed = await file.items();
  assert.equal(listed[0], dark);
  assert.ok(listed[1] instanceof PredefinedMenuItem);
  assert.deepEqual(JSON.parse(JSON.stringify(f.sent.filter((m) => m.cmd.startsWith("plugin:menu|")).map((m) => [m.cmd.slice(12), m.args]))), [
    ["new", { kind: "normal", id: "save", text: "&Save", accelerator: "CmdOrCtrl+S" }],
    ["new", { kind: "check", id: "dark", text: "Dark", checked: true }],
    ["new", { kind: "predefined", item: "separator" }],
    ["new", { kind: "submenu", text: "File", items: [10, 12] }],
    ["new", { kind: "menu", items: [13] }],
    ["append", { rid: 13, items: [11] }],
    ["insert", { rid: 13, items: [11], position: 1 }],
    ["items", { rid: 13 }]
  ]);
  // The listener came before the first item with an action.
  assert.equal(f.sent[0].cmd, "plugin:event|listen");
  assert.equal(f.sent[0].args.event, "menu://click");
  const handler = f.sent[0].args.handler;
  const token = f.sent[0].doc;
  for (const id of ["dark", "save"])
    f.relay.__shellRelay.event(["menu://click", [3, handler], JSON.stringify({ id })], token);
  await settled();
  assert.deepEqual(chosen, ["save"]);

  await assert.rejects(MenuItem.new({ text: "x", action: "no" }), (e) => e === "MenuItem.new({id, text, enabled, accelerator, action}): the action must be a function");
  await assert.rejects(MenuItem.new({ colour: 1 }), (e) => /unknown option "colour"/.test(e));
  await assert.rejects(file.append({}), (e) => /an item must be a menu object/.test(e));
  await assert.rejects(dark.setText(), (e) => e === "checkMenuItem.setText(text): text is missing");
});

test("tray icons: the menu goes as its id, the action hears its own icon's events, removal forgets it", async () => {
  const f = frame({
    native: (m) => {
      if (m.cmd === "plugin:event|listen") return ok(4);
      if (m.cmd === "plugin:menu|new") return ok({ rid: 9, id: "9", kind: "menu" });
      if (m.cmd === "plugin:tray|new") return ok({ rid: 20, id: m.args.id });
      if (m.cmd === "plugin:tray|get_by_id") return ok(m.args.id === "main" ? { rid: 20, id: "main" } : null);
      return ok(null);
    }
  });
  const { TrayIcon } = f.api.tray;
  const menu = await f.api.menu.Menu.new();
  const heard = [];
  const icon = await TrayIcon.new({ id: "main", menu, tooltip: "Hi", action: (e) => heard.push(e) });
  assert.ok(icon instanceof TrayIcon);
  assert.equal(icon.id, "main");
  assert.equal(await TrayIcon.getById("main"), icon);
  assert.equal(await TrayIcon.getById("other"), null);
  await icon.setMenu(null);
  await icon.setIconWithAsTemplate([1, 2], true);
  const tray = f.sent.filter((m) => m.cmd.startsWith("plugin:tray|")).map((m) => [m.cmd.slice(12), m.args]);
  assert.deepEqual(JSON.parse(JSON.stringify(tray)), [
    ["new", { id: "main", menu: 9, tooltip: "Hi" }],
    ["get_by_id", { id: "main" }],
    ["get_by_id", { id: "other" }],
    ["set_menu", { rid: 20, menu: null }],
    ["set_icon_with_as_template", { rid: 20, icon: [1, 2], asTemplate: true }]
  ]);
  const listen = f.sent.find((m) => m.cmd === "plugin:event|listen");
  assert.equal(listen.args.event, "tray://event");
  const send = (payload) => f.relay.__shellRelay.event(["tray://event", [4, listen.args.handler], JSON.stringify(payload)], listen.doc);
  send({ id: "main", type: "Click", button: "Left" });
  send({ id: "elsewhere", type: "Click", button: "Left" });
  await settled();
  assert.deepEqual(heard.map((e) => e.id), ["main"]);
  await TrayIcon.removeById("main");
  send({ id: "main", type: "Click", button: "Left" });
  await settled();
  assert.equal(heard.length, 1);

  await assert.rejects(TrayIcon.new({ menu: {} }), (e) => /the menu must be a Menu object/.test(e));
  await assert.rejects(TrayIcon.new({ action: 1 }), (e) => /the action must be a function/.test(e));
  await assert.rejects(icon.setMenu(), (e) => e === "trayIcon.setMenu(menu): menu is missing");
});
