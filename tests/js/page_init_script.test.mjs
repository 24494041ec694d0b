// The page script of the main window, run against a small DOM of our own: a page global in a vm
// context, elements with just what the script touches, and event dispatch with capture and
// bubbling phases.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const LOADER_BASE = "http://127.0.0.1:9/gtag/js";
const MEASUREMENT_ID = "G-TEST123";
const template = readFileSync(new URL("../../src/utils/page_init_script.js", import.meta.url), "utf8");
// The same substitution that make_page_init_script makes.
const script = template
  .replaceAll("@ANALYTICS_LOADER_BASE@", LOADER_BASE)
  .replaceAll("@MEASUREMENT_ID@", MEASUREMENT_ID);

class FakeEvent {
  constructor(type, { bubbles = false, ...rest } = {}) {
    Object.assign(this, rest);
    this.type = type;
    this.bubbles = bubbles;
    this.defaultPrevented = false;
    this.target = null;
  }
  preventDefault() {
    this.defaultPrevented = true;
  }
}

class Target {
  constructor() {
    this.listeners = [];
  }
  addEventListener(type, fn, options) {
    const capture = options === true || Boolean(options && options.capture);
    this.listeners.push({ type, fn, capture });
  }
  fire(event, phase) {
    for (const l of this.listeners) {
      if (l.type !== event.type) continue;
      if (phase === "capture" && !l.capture) continue;
      if (phase === "bubble" && l.capture) continue;
      l.fn.call(this, event);
    }
  }
}

class Element extends Target {
  constructor(page, tag, attrs = {}, children = []) {
    super();
    this.page = page;
    this.tagName = tag.toUpperCase();
    this.attrs = new Map(Object.entries(attrs));
    this.parentNode = null;
    this.children = [];
    this.textContent = "";
    for (const c of children) this.appendChild(c);
  }
  getAttribute(name) {
    return this.attrs.has(name) ? this.attrs.get(name) : null;
  }
  setAttribute(name, value) {
    this.attrs.set(name, String(value));
  }
  get href() {
    const value = this.getAttribute("href");
    return value === null ? "" : new URL(value, this.page.url).href;
  }
  get target() {
    return this.getAttribute("target") ?? "";
  }
  appendChild(child) {
    child.parentNode = this;
    this.children.push(child);
    if (this.page.connected(this)) this.page.inserted(child);
    return child;
  }
  matchesCompound({ tag, attr, value }) {
    return this.tagName === tag.toUpperCase() && (attr === undefined || this.getAttribute(attr) === value);
  }
  closest(selector) {
    const compound = parseSelector(selector)[0];
    for (let e = this; e instanceof Element; e = e.parentNode) if (e.matchesCompound(compound)) return e;
    return null;
  }
}

// Selectors of the forms "tag" and "tag[attr=\"value\"]", joined by the descendant combinator.
function parseSelector(selector) {
  return selector.split(/\s+/).map((part) => {
    const m = /^([a-z]+)(?:\[([a-z]+)="([^"]*)"\])?$/.exec(part);
    if (!m) throw new Error(`selector not supported by the fake: ${selector}`);
    return { tag: m[1], attr: m[2], value: m[3] };
  });
}

class Page {
  constructor(url, { head = true, body = true } = {}) {
    this.url = url;
    this.navigations = [];
    this.consoleLines = [];
    this.loaders = [];
    const page = this;
    const global = new Target();
    Object.assign(global, {
      console: { log: (...args) => page.consoleLines.push(args) },
      location: {
        get href() {
          return page.url;
        },
        set href(value) {
          page.navigations.push(String(value));
        },
      },
      open: () => {
        throw new Error("the page's own window.open was called");
      },
    });
    this.global = global;
    this.context = vm.createContext(global);
    vm.runInContext("globalThis.window = globalThis;", this.context);
    this.window = vm.runInContext("window", this.context);
    this.documentElement = new Element(this, "html");
    const document = new Target();
    Object.assign(document, {
      documentElement: this.documentElement,
      createElement: (tag) => new Element(page, tag),
      querySelector: (selector) => page.querySelector(selector),
    });
    Object.defineProperty(document, "head", { get: () => page.child("HEAD") });
    Object.defineProperty(document, "body", { get: () => page.child("BODY") });
    this.document = document;
    this.window.document = document;
    this.documentElement.parentNode = document;
    this.attached = true;
    if (head) this.documentElement.appendChild(new Element(this, "head"));
    if (body) this.documentElement.appendChild(new Element(this, "body"));
  }
  child(tag) {
    return this.documentElement.children.find((c) => c.tagName === tag) ?? null;
  }
  connected(element) {
    for (let e = element; e; e = e.parentNode) if (e === this.document) return true;
    return false;
  }
  // A script element that reaches the document runs: inline text at once, a src is "loaded".
  inserted(element) {
    if (element.tagName !== "SCRIPT") return;
    if (element.src) this.loaders.push(element);
    else vm.runInContext(element.textContent, this.context);
  }
  *walk(element = this.documentElement) {
    yield element;
    for (const c of element.children) yield* this.walk(c);
  }
  querySelector(selector) {
    const parts = parseSelector(selector);
    const matches = (element, i) => {
      if (!element.matchesCompound(parts[i])) return false;
      if (i === 0) return true;
      for (let a = element.parentNode; a instanceof Element; a = a.parentNode) if (matches(a, i - 1)) return true;
      return false;
    };
    for (const e of this.walk()) if (matches(e, parts.length - 1)) return e;
    return null;
  }
  run(text = script) {
    vm.runInContext(text, this.context);
  }
  h(tag, attrs = {}, children = []) {
    return new Element(this, tag, attrs, children);
  }
  get head() {
    return this.document.head;
  }
  get body() {
    return this.document.body;
  }
  // Dispatch through window, document and the element's ancestors, as the DOM does.
  dispatch(target, event) {
    event.target = target;
    const path = [];
    for (let e = target; e; e = e.parentNode) path.unshift(e);
    if (path[0] === this.document) path.unshift(this.window);
    for (const node of path.slice(0, -1)) node.fire(event, "capture");
    target.fire(event, "target");
    if (event.bubbles) for (const node of path.slice(0, -1).reverse()) node.fire(event, "bubble");
    return event;
  }
  click(target, init = {}) {
    return this.dispatch(target, new FakeEvent("click", { bubbles: true, ...init }));
  }
  contentLoaded() {
    this.dispatch(this.document, new FakeEvent("DOMContentLoaded", { bubbles: true }));
  }
}

function freshPage(options) {
  const page = new Page("https://site.test/dir/page.html", options);
  page.run();
  return page;
}

test("the script ends in a line feed and adds nothing to the document when it runs", () => {
  assert.ok(script.endsWith("\n"));
  const page = freshPage();
  assert.equal(page.head.children.length, 0);
  assert.equal(page.body.children.length, 0);
  assert.equal(vm.runInContext("typeof hookClick", page.context), "function");
  assert.equal(page.window.listeners.filter((l) => l.type === "DOMContentLoaded" && !l.capture).length, 1);
  assert.equal(page.document.listeners.filter((l) => l.type === "click" && l.capture).length, 1);
});

test("analytics: the loader at the end of head and the queued commands, once per document", () => {
  const page = freshPage();
  page.head.appendChild(page.h("meta"));
  page.body.appendChild(page.h("div"));
  page.contentLoaded();

  const loader = page.head.children.at(-1);
  assert.equal(loader.tagName, "SCRIPT");
  assert.equal(loader.src, `${LOADER_BASE}?id=${MEASUREMENT_ID}`);
  assert.equal(loader.async, true);
  assert.deepEqual(page.loaders, [loader]);
  assert.equal(page.body.children.at(-1).tagName, "SCRIPT");

  // Copied into this realm, so that deepEqual compares values and not prototypes.
  const entries = vm.runInContext("dataLayer", page.context).map((a) => Array.from(a));
  assert.equal(entries.length, 2);
  assert.equal(entries[0][0], "js");
  assert.equal(Object.prototype.toString.call(entries[0][1]), "[object Date]");
  assert.deepEqual(entries[1], ["config", MEASUREMENT_ID]);
  assert.equal(vm.runInContext("Object.prototype.toString.call(dataLayer[0])", page.context), "[object Arguments]");
  assert.equal(vm.runInContext("gtag('event', 'x', {a: 1})", page.context), undefined);
  assert.equal(vm.runInContext("JSON.stringify(Array.from(dataLayer[2]))", page.context), '["event","x",{"a":1}]');

  // A new document runs the script afresh and gets its own elements.
  const next = freshPage();
  next.contentLoaded();
  assert.equal(next.loaders.length, 1);
  assert.equal(page.loaders.length, 1);
});

test("analytics: a dataLayer that the page holds stays and receives the commands", () => {
  const page = freshPage();
  vm.runInContext("window.dataLayer = ['page entry'];", page.context);
  const before = vm.runInContext("dataLayer", page.context);
  page.contentLoaded();
  const after = vm.runInContext("dataLayer", page.context);
  assert.equal(after, before);
  assert.equal(after.length, 3);
  assert.equal(after[0], "page entry");
});

test("analytics: no head gives no element, a head without body gives the loader only", () => {
  const headless = freshPage({ head: false });
  assert.doesNotThrow(() => headless.contentLoaded());
  assert.equal(headless.loaders.length, 0);
  assert.equal(headless.body.children.length, 0);

  const bodiless = freshPage({ body: false });
  assert.doesNotThrow(() => bodiless.contentLoaded());
  assert.equal(bodiless.loaders.length, 1);
  assert.equal(vm.runInContext("typeof dataLayer", bodiless.context), "undefined");
});

// Builds a page with one link (and optionally a base element) and clicks what `pick` chooses.
function clickCase({ link, base, baseOutsideHead = false, pick = (l) => l, init }) {
  const page = freshPage();
  if (base) (baseOutsideHead ? page.body : page.head).appendChild(page.h("base", base));
  const span = page.h("span");
  const a = link ? page.h("a", link, [span]) : null;
  page.body.appendChild(a ?? span);
  const event = page.click(pick(a ?? span, span), init);
  return { page, a, event };
}

test("clicks on links: which are kept in this window", async (t) => {
  const cases = [
    { name: "target _blank with an address", link: { href: "/next", target: "_blank" }, handled: true },
    { name: "a click on an element inside the link", link: { href: "next", target: "_blank" }, pick: (a, span) => span, handled: true },
    { name: "modifier keys are not looked at", link: { href: "/n", target: "_blank" }, init: { metaKey: true, shiftKey: true }, handled: true },
    { name: "a download attribute is not looked at", link: { href: "/f.zip", target: "_blank", download: "" }, handled: true },
    { name: "target _blank without an address", link: { target: "_blank" }, handled: false },
    { name: "no target", link: { href: "/n" }, handled: false },
    { name: "target _self", link: { href: "/n", target: "_self" }, handled: false },
    { name: "target _parent", link: { href: "/n", target: "_parent" }, handled: false },
    { name: "target _top", link: { href: "/n", target: "_top" }, handled: false },
    { name: "a frame's name", link: { href: "/n", target: "frame1" }, handled: false },
    { name: "_Blank in another case", link: { href: "/n", target: "_Blank" }, handled: false },
    { name: "_blank with spaces", link: { href: "/n", target: " _blank " }, handled: false },
    { name: "base target _blank in head, link _self", link: { href: "/n", target: "_self" }, base: { target: "_blank" }, handled: true },
    { name: "base target _blank in head, frame name", link: { href: "/n", target: "frame1" }, base: { target: "_blank" }, handled: true },
    { name: "base target _blank in head, link without address", link: {}, base: { target: "_blank" }, handled: false },
    { name: "base target _blank outside head", link: { href: "/n" }, base: { target: "_blank" }, baseOutsideHead: true, handled: false },
    { name: "base target _top in head", link: { href: "/n" }, base: { target: "_top" }, handled: false },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const { page, a, event } = clickCase(c);
      const [origin, ...rest] = page.consoleLines;
      assert.equal(origin[0], "origin");
      assert.equal(origin[1], a);
      assert.equal(origin[2], c.base && !c.baseOutsideHead && c.base.target === "_blank" ? page.head.children[0] : null);
      assert.equal(event.defaultPrevented, c.handled);
      if (c.handled) {
        assert.deepEqual(rest, [["handle origin", a]]);
        assert.deepEqual(page.navigations, [a.href]);
      } else {
        assert.deepEqual(rest, [["not handle origin", a]]);
        assert.deepEqual(page.navigations, []);
      }
    });
  }
});

test("clicks: the resolved address is followed, and of nested links the innermost decides", () => {
  const page = freshPage();
  const inner = page.h("a", { href: "inner.html", target: "_blank" });
  const outer = page.h("a", { href: "/outer", target: "_self" }, [inner]);
  page.body.appendChild(outer);
  page.click(inner);
  assert.deepEqual(page.navigations, ["https://site.test/dir/inner.html"]);

  const other = freshPage();
  const innerSelf = other.h("a", { href: "/inner", target: "_self" });
  other.body.appendChild(other.h("a", { href: "/outer", target: "_blank" }, [innerSelf]));
  const event = other.click(innerSelf);
  assert.equal(event.defaultPrevented, false);
  assert.deepEqual(other.navigations, []);
});

test("clicks: outside any link nothing changes", () => {
  const page = freshPage();
  const div = page.h("div");
  page.body.appendChild(div);
  const event = page.click(div);
  assert.deepEqual(page.consoleLines, [["origin", null, null], ["not handle origin", null]]);
  assert.equal(event.defaultPrevented, false);
  assert.deepEqual(page.navigations, []);
});

test("clicks: a base element added to the head later counts from the next click", () => {
  const page = freshPage();
  const a = page.h("a", { href: "/n" });
  page.body.appendChild(a);
  assert.equal(page.click(a).defaultPrevented, false);
  page.head.appendChild(page.h("base", { target: "_blank" }));
  assert.equal(page.click(a).defaultPrevented, true);
  assert.deepEqual(page.navigations, ["https://site.test/n"]);
});

test("clicks: the hook does not stop the event; the page's listeners still run", () => {
  const page = freshPage();
  const seen = [];
  page.window.addEventListener("click", (e) => seen.push(["window capture", e.defaultPrevented]), true);
  page.document.addEventListener("click", (e) => seen.push(["document bubble", e.defaultPrevented]));
  const a = page.h("a", { href: "/n", target: "_blank" });
  a.addEventListener("click", (e) => seen.push(["link", e.defaultPrevented]));
  page.body.appendChild(a);
  page.click(a);
  assert.deepEqual(seen, [["window capture", false], ["link", true], ["document bubble", true]]);
});

test("window.open navigates this window and returns undefined", async (t) => {
  await t.test("with an address, a target and features", () => {
    const page = freshPage();
    const result = vm.runInContext("window.open('https://other.test/x', '_blank', 'width=200')", page.context);
    assert.equal(result, undefined);
    assert.deepEqual(page.navigations, ["https://other.test/x"]);
    assert.deepEqual(page.consoleLines, [["open", "https://other.test/x", "_blank", "width=200"]]);
  });
  await t.test("left-out arguments are logged as undefined", () => {
    const page = freshPage();
    vm.runInContext("window.open('/here')", page.context);
    assert.deepEqual(page.consoleLines, [["open", "/here", undefined, undefined]]);
    assert.deepEqual(page.navigations, ["/here"]);
  });
  await t.test("without an address or with an empty one the page stays", () => {
    const page = freshPage();
    vm.runInContext("window.open(); window.open(''); window.open(null)", page.context);
    assert.equal(page.consoleLines.length, 3);
    assert.deepEqual(page.navigations, []);
  });
  await t.test("a page that assigns window.open itself replaces the replacement", () => {
    const page = freshPage();
    vm.runInContext("window.open = () => 'mine';", page.context);
    assert.equal(vm.runInContext("window.open('/x')", page.context), "mine");
    assert.deepEqual(page.navigations, []);
  });
});
