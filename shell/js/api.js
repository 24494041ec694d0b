// The maker of the service members of window.__SHELL__. A service's commands are entries of one
// table, and this turns the table into the member's functions, each of which calls
// invoke("plugin:<service>|<command>", {...}) with the native argument names. The plain entries
// are made from the native command tables when the program is built, and come last, in one call
// `__SHELL__.__plain({service: [entry, ...]})`; a service script before it adds what it writes by
// hand (listeners, streams, functions that shape their own arguments, constants, classes) with
// `__SHELL__.__declare(service, entries)`. So a new plain command is one row in its native table.
//
// The calling convention (docs/page-api.md): the values that a call works on are positional, in
// the order of the entry's `args`, and those marked optional may be left out at the end; settings
// that change how it works go in one trailing options object. Page-side names are camelCase; the
// command keys and the argument names stay as the native side has them.
//
// An entry:
//   command  the native command key: "resolve_directory"
//   name     the page-side name, camelCase of the key when left out: "resolveDirectory";
//            "Class.fn" makes fn a static function of the resource class Class
//   of       the resource class whose method this is: the object's id goes as `rid`; a list of
//            class names puts the same method on each
//   args     positional parameters by native name; "name?" may be left out (only at the end)
//   rest     in place of args: the native argument that takes all the arguments as a list
//   options  the names that the trailing options object may hold, merged into the arguments
//   bases    positional parameters that are paths with a base folder, {param: option}: the option
//            of that name (one of `options`), when given, goes with the path as {path, baseDir}
//   nest     the member that the options (but base folders) go under instead of being merged
//   answer   left out: the answer as it comes; a class name: the resource id becomes that class's
//            object (null stays null); "<service>.<Class>": that of another service's class; the
//            class name with "[]": a list of ids becomes a list of objects; "lookup": the pair [value, found] becomes the value, or undefined when
//            nothing was found; "nothing": undefined, whatever came; a function: what it makes of the answer
//   fn       a function of the page's own in place of the made one, for a command whose page
//            side keeps state (event listeners) or shapes its arguments itself; it makes its own
//            checks. With `answer`, what its promise resolves with is turned as the answer says
//   internal true for a command that the service script calls itself (a stream's next read):
//            the entry makes no member
//   build    in place of fn: build(objectOf) gives the function, where objectOf(className, key,
//            fields) is the document's object of that class for that key; `fields`, read-only
//            members that a new object gets besides its key (an item's own id)
// An entry {constant: name, value: object} adds a frozen member that is not a command (a table
// of names such as fs.BaseDirectory). An entry {class: name, key: member} makes the class's
// objects stand for what the native side knows by that member (a window by its label) instead
// of a resource: they have no close(), and their methods send the member's value unless it is
// null.
//
// Resources are objects of their class holding their id as `rid`, with the class's methods and
// close(). A document has one object per id: a second load of the same store gives the same
// object. Arity, a missing value and the options are checked here, before any call; the native
// side checks the values' types. Every failure rejects with a text, as every call does.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api || Object.prototype.hasOwnProperty.call(api, "__declare")) return;

  function hasOwn(object, name) {
    return Object.prototype.hasOwnProperty.call(object, name);
  }

  function camelCase(key) {
    return key.replace(/_([a-z])/g, function (_, letter) {
      return letter.toUpperCase();
    });
  }

  function lowerFirst(name) {
    return name.charAt(0).toLowerCase() + name.slice(1);
  }

  // Resource objects of this document: by id while open; those closed; all that were made here.
  var held = new Map();
  var closed = new WeakSet();
  var made = new WeakSet();

  var resourceBase = {};
  Object.defineProperty(resourceBase, "close", {
    value: function close() {
      if (!made.has(this)) return Promise.reject("close(): call it on a resource object");
      var kind = this.constructor.name;
      if (closed.has(this)) return Promise.reject(lowerFirst(kind) + ".close(): this " + kind + " is closed");
      closed.add(this);
      if (held.get(this.rid) === this) held.delete(this.rid);
      return api.resources.close(this.rid);
    }
  });
  Object.freeze(resourceBase);

  var keyOf = new WeakMap(); // class -> the member that keys its objects, for classes not of resources

  function newClass(name, key) {
    var cls = function () {
      throw new TypeError(name + " objects come from the service's functions, not from new " + name + "()");
    };
    Object.defineProperty(cls, "name", { value: name });
    cls.prototype = Object.create(key ? Object.prototype : resourceBase, { constructor: { value: cls } });
    if (key) keyOf.set(cls, { member: key, objects: new Map() });
    return cls;
  }

  // The object of `cls` for the resource id `rid` (or its key): the one this document has, else
  // a new one.
  function objectOf(cls, rid, extra) {
    var keyed = keyOf.get(cls);
    var objects = keyed ? keyed.objects : held;
    var known = objects.get(rid);
    if (known instanceof cls) return known;
    var fields = {};
    Object.keys(extra || {}).forEach(function (name) {
      fields[name] = { value: extra[name], enumerable: true };
    });
    fields[keyed ? keyed.member : "rid"] = { value: rid, enumerable: true };
    var object = Object.create(cls.prototype, fields);
    Object.freeze(object);
    made.add(object);
    objects.set(rid, object);
    return object;
  }

  function answerMaker(entry, classOf) {
    if (entry.answer === undefined) return null;
    if (typeof entry.answer === "function") return entry.answer;
    // A command that answers nothing resolves with undefined, as a function without a result.
    if (entry.answer === "nothing")
      return function () {};
    if (entry.answer === "lookup")
      return function (pair) {
        return pair[1] ? pair[0] : undefined;
      };
    var list = /\[\]$/.test(entry.answer);
    var name = entry.answer.replace(/\[\]$/, "");
    var dot = name.indexOf(".");
    // Another service's class is looked up when the answer comes: its member may be made later.
    var cls = dot < 0 ? classOf(name) : null;
    function one(rid) {
      return rid === null ? null : objectOf(cls || api[name.slice(0, dot)][name.slice(dot + 1)], rid);
    }
    return list ? function (rids) {
      return rids.map(one);
    } : one;
  }

  function atMost(n) {
    return n === 0 ? "takes no arguments" : "takes at most " + (n === 1 ? "1 argument" : n + " arguments");
  }

  // The function of one entry; `owner` names what it is called on in failure texts.
  function make(service, entry, owner, classOf) {
    var key = "plugin:" + service + "|" + entry.command;
    var params = (entry.args || []).map(function (a) {
      return a.replace(/\?$/, "");
    });
    var required = (entry.args || []).filter(function (a) {
      return a.charAt(a.length - 1) !== "?";
    }).length;
    var options = entry.options;
    var baseOf = {}; // option -> the path parameter whose base folder it names
    Object.keys(entry.bases || {}).forEach(function (param) {
      baseOf[entry.bases[param]] = param;
    });
    var most = params.length + (options ? 1 : 0);
    var classes = entry.of ? [].concat(entry.of).map(classOf) : null;
    var answer = answerMaker(entry, classOf);
    var shown = entry.rest
      ? "..." + entry.rest
      : (entry.args || []).concat(options ? ["{" + options.join(", ") + "}"] : []).join(", ");
    var base = owner + "(" + shown + ")";

    function argumentsOf(self, given) {
      var call = {};
      var signature = base;
      if (classes) {
        var cls = classes.filter(function (c) {
          return self instanceof c;
        })[0];
        // A method of several classes is named after the one it is called on.
        if (cls && classes.length > 1) signature = lowerFirst(cls.name) + base.slice(base.indexOf("."));
        if (!cls || !made.has(self)) return signature + ": call it on a " + [].concat(entry.of).join(" or ") + " object";
        if (closed.has(self)) return signature + ": this " + cls.name + " is closed";
        var keyed = keyOf.get(cls);
        if (!keyed) call.rid = self.rid;
        else if (self[keyed.member] !== null) call[keyed.member] = self[keyed.member];
      }
      if (entry.rest) {
        call[entry.rest] = Array.prototype.slice.call(given);
        return call;
      }
      if (given.length > most) return signature + ": " + atMost(most) + ", was given " + given.length;
      for (var i = 0; i < params.length; i++) {
        if (given[i] !== undefined) call[params[i]] = given[i];
        else if (i < required) return signature + ": " + params[i] + " is missing";
      }
      var bag = options ? given[params.length] : undefined;
      if (bag === undefined || bag === null) return call;
      if (typeof bag !== "object" || Array.isArray(bag)) return signature + ": the options must be an object";
      var names = Object.keys(bag);
      var into = entry.nest ? {} : call;
      for (var n = 0; n < names.length; n++) {
        var name = names[n];
        if (options.indexOf(name) < 0 || hasOwn(into, name))
          return signature + ": unknown option " + JSON.stringify(name) +
            (options.length ? ", expected " + options.join(", ") : ", it takes none");
        var value = bag[name];
        if (hasOwn(baseOf, name)) {
          var path = baseOf[name];
          if (value !== undefined && value !== null && hasOwn(call, path)) call[path] = { path: call[path], baseDir: value };
        } else if (value !== undefined) {
          into[name] = value;
        }
      }
      if (entry.nest && Object.keys(into).length) call[entry.nest] = into;
      return call;
    }

    return function () {
      var call = argumentsOf(this, arguments);
      if (typeof call === "string") return Promise.reject(call);
      var sent = api.invoke(key, call);
      return answer ? sent.then(answer) : sent;
    };
  }

  function constant(object, name, value) {
    Object.defineProperty(object, name, { value: value, enumerable: true });
  }

  // The entries written by hand of each service, until the plain ones come.
  var byHand = {};
  var plainCame = false;

  // Adds the service's entries written by hand: to its member made with its plain entries, or at
  // once when those have come already (a service without native rows).
  function declare(service, entries) {
    if (plainCame) return addMember(service, entries);
    if (!hasOwn(byHand, service)) byHand[service] = entries;
  }

  // Makes every service's member from its plain entries and those written by hand.
  function plain(table) {
    if (plainCame) return;
    plainCame = true;
    Object.keys(table).forEach(function (service) {
      addMember(service, table[service].concat(hasOwn(byHand, service) ? byHand[service] : []));
    });
    Object.keys(byHand).forEach(function (service) {
      if (!hasOwn(table, service)) addMember(service, byHand[service]);
    });
    byHand = {};
  }

  // Adds the read-only member `service`, made from its entries.
  function addMember(service, entries) {
    if (hasOwn(api, service)) return;
    var member = {};
    var classes = {};
    var keys = {};
    entries.forEach(function (entry) {
      if (entry["class"]) keys[entry["class"]] = entry.key;
    });
    function classOf(name) {
      if (!hasOwn(classes, name)) {
        classes[name] = newClass(name, keys[name]);
        constant(member, name, classes[name]);
      }
      return classes[name];
    }
    // The entry's own function, its answer turned as the entry says.
    function own(entry) {
      var answer = answerMaker(entry, classOf);
      if (!answer) return entry.fn;
      return function () {
        return entry.fn.apply(this, arguments).then(answer);
      };
    }
    function objectFor(className, key, fields) {
      return objectOf(classOf(className), key, fields);
    }
    entries.forEach(function (entry) {
      if (entry.constant) return constant(member, entry.constant, Object.freeze(entry.value));
      if (entry.internal) return;
      if (entry["class"]) return classOf(entry["class"]);
      var name = entry.name || camelCase(entry.command);
      // A built function makes its own objects: its answer is not turned again.
      if (entry.build) entry = Object.assign({}, entry, { fn: entry.build(objectFor), answer: undefined });
      var dot = name.indexOf(".");
      if (entry.of) {
        var fn = entry.fn ? own(entry) : make(service, entry, lowerFirst([].concat(entry.of)[0]) + "." + name, classOf);
        [].concat(entry.of).forEach(function (className) {
          constant(classOf(className).prototype, name, fn);
        });
      } else if (dot > 0) {
        var cls = classOf(name.slice(0, dot));
        var fnName = name.slice(dot + 1);
        constant(cls, fnName, entry.fn ? own(entry) : make(service, entry, name, classOf));
      } else {
        constant(member, name, entry.fn ? own(entry) : make(service, entry, service + "." + name, classOf));
      }
    });
    Object.keys(classes).forEach(function (name) {
      Object.freeze(classes[name].prototype);
      Object.freeze(classes[name]);
    });
    Object.defineProperty(api, service, { value: Object.freeze(member), enumerable: true });
  }

  // The page's actions for objects that the user acts on (a menu item, a tray icon), by the
  // object's id, and the one listener of `event` that calls them with the event's payload.
  // `made(action, send)` listens first when there is an action, sends, and keeps the action under
  // the answer's id.
  function actions(event) {
    var byId = new Map();
    var listening = null;
    return {
      made: function (action, send) {
        if (action && !listening)
          listening = api.listen(event, function (e) {
            var found = e.payload && byId.get(e.payload.id);
            if (found) found(e.payload);
          });
        return (action ? listening : Promise.resolve()).then(send).then(function (answer) {
          if (action) byId.set(answer.id, action);
          return answer;
        });
      },
      forget: function (id) {
        byId.delete(id);
      }
    };
  }

  Object.defineProperty(api, "__declare", { value: declare });
  Object.defineProperty(api, "__plain", { value: plain });
  Object.defineProperty(api, "__actions", { value: actions });
})();
