// window.__SHELL__.menu: what the page side of the menu service writes by hand (its plain
// functions, the items' texts, switches and icons, are made from the native table). Menu, Submenu, MenuItem, CheckMenuItem, IconMenuItem and
// PredefinedMenuItem objects hold their resource id and their item id; an item made with an
// `action` has it called with its id when the user chooses it. Choices reach the page as the
// event "menu://click" with the payload {id}, which a page may also listen for itself (a page
// that a menu bar outlived has no actions of its own).
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;

  var classOfKind = {
    menu: "Menu",
    submenu: "Submenu",
    normal: "MenuItem",
    check: "CheckMenuItem",
    icon: "IconMenuItem",
    predefined: "PredefinedMenuItem"
  };
  var holders = ["Menu", "Submenu"];

  // The actions of this document's items, called with the item's id.
  var actions = api.__actions("menu://click");

  // An answered item {rid, id, kind} as this document's object of its class.
  function itemObject(objectOf) {
    return function (answer) {
      return answer === null ? null : objectOf(classOfKind[answer.kind], answer.rid, { id: answer.id });
    };
  }

  function ridOf(signature, item) {
    if (item && typeof item === "object" && typeof item.rid === "number") return item.rid;
    throw signature + ": an item must be a menu object, was given " + (item === null ? "null" : typeof item);
  }

  // The rids of one item or a list of them.
  function ridsOf(signature, given) {
    return [].concat(given).map(function (item) {
      return ridOf(signature, item);
    });
  }

  function checked(signature, options, allowed) {
    if (options === undefined || options === null) return {};
    if (typeof options !== "object" || Array.isArray(options)) throw signature + ": the options must be an object";
    Object.keys(options).forEach(function (name) {
      if (allowed.indexOf(name) < 0)
        throw signature + ": unknown option " + JSON.stringify(name) + ", expected " + allowed.join(", ");
    });
    return options;
  }

  // The `new` of one kind: the options it takes travel by their names; `items` as resource ids,
  // `action` stays in the page.
  function maker(kind, allowed) {
    var signature = classOfKind[kind] + ".new({" + allowed.join(", ") + "})";
    return function (objectOf) {
      var turn = itemObject(objectOf);
      return function (options) {
        var args = { kind: kind };
        var action;
        try {
          if (arguments.length > 1) throw signature + ": takes at most 1 argument, was given " + arguments.length;
          var given = checked(signature, options, allowed);
          Object.keys(given).forEach(function (name) {
            if (given[name] === undefined) return;
            if (name === "items") args.items = ridsOf(signature, given.items);
            else if (name === "action") action = given.action;
            else args[name] = given[name];
          });
          if (action !== undefined && typeof action !== "function") throw signature + ": the action must be a function";
        } catch (text) {
          return Promise.reject(text);
        }
        var called = action && function (payload) {
          action(payload.id);
        };
        return actions.made(called, function () {
          return api.invoke("plugin:menu|new", args);
        }).then(turn);
      };
    };
  }

  // A method that sends the items given as their resource ids.
  function putting(name, withPosition) {
    return function (objectOf) {
      return function (given, position) {
        var signature = "menu." + name + "(items" + (withPosition ? ", position" : "") + ")";
        var args = { rid: this && this.rid };
        try {
          if (given === undefined) throw signature + ": items is missing";
          args.items = ridsOf(signature, given);
          if (withPosition) {
            if (position === undefined) throw signature + ": position is missing";
            args.position = position;
          }
        } catch (text) {
          return Promise.reject(text);
        }
        return api.invoke("plugin:menu|" + name, args).then(function () {});
      };
    };
  }

  var common = ["id", "text", "enabled", "accelerator", "action"];
  api.__declare("menu", [
    { command: "new", name: "Menu.new", build: maker("menu", ["id", "items"]) },
    { name: "Submenu.new", build: maker("submenu", ["id", "text", "enabled", "items"]) },
    { name: "MenuItem.new", build: maker("normal", common) },
    { name: "CheckMenuItem.new", build: maker("check", common.concat(["checked"])) },
    { name: "IconMenuItem.new", build: maker("icon", common.concat(["icon"])) },
    { name: "PredefinedMenuItem.new", build: maker("predefined", ["item", "text", "accelerator"]) },
    { command: "create_default", name: "Menu.default", build: function (objectOf) {
      var turn = itemObject(objectOf);
      return function () {
        return api.invoke("plugin:menu|create_default", {}).then(turn);
      };
    } },
    { command: "append", of: holders, build: putting("append", false) },
    { command: "prepend", of: holders, build: putting("prepend", false) },
    { command: "insert", of: holders, build: putting("insert", true) },
    { command: "remove", of: holders, build: function () {
      return function (item) {
        var self = this;
        return Promise.resolve().then(function () {
          return api.invoke("plugin:menu|remove", { rid: self && self.rid, item: ridOf("menu.remove(item)", item) });
        }).then(function () {});
      };
    } },
    { command: "remove_at", of: holders, build: function (objectOf) {
      var turn = itemObject(objectOf);
      return function (position) {
        if (position === undefined) return Promise.reject("menu.removeAt(position): position is missing");
        return api.invoke("plugin:menu|remove_at", { rid: this && this.rid, position: position }).then(turn);
      };
    } },
    { command: "items", of: holders, build: function (objectOf) {
      var turn = itemObject(objectOf);
      return function () {
        return api.invoke("plugin:menu|items", { rid: this && this.rid }).then(function (list) {
          return list.map(turn);
        });
      };
    } },
    { command: "get", of: holders, build: function (objectOf) {
      var turn = itemObject(objectOf);
      return function (id) {
        if (id === undefined) return Promise.reject("menu.get(id): id is missing");
        return api.invoke("plugin:menu|get", { rid: this && this.rid, id: id }).then(turn);
      };
    } },
    // At the pointer, or at {x, y} in logical pixels of the window's content; in the calling
    // window, or the one named by its label or Window object.
    { command: "popup", of: holders, build: function () {
      return function (options) {
        var args = { rid: this && this.rid };
        try {
          var given = checked("menu.popup({at, window})", options, ["at", "window"]);
          if (given.at !== undefined) args.at = given.at;
          if (given.window !== undefined && given.window !== null)
            args.window = typeof given.window === "object" ? given.window.label : given.window;
        } catch (text) {
          return Promise.reject(text);
        }
        if (args.window === null) delete args.window;
        return api.invoke("plugin:menu|popup", args);
      };
    } },
    { command: "set_as_app_menu", of: "Menu", build: function (objectOf) {
      var turn = itemObject(objectOf);
      return function () {
        return api.invoke("plugin:menu|set_as_app_menu", { rid: this && this.rid }).then(turn);
      };
    } },
    { command: "set_as_window_menu", of: "Menu", build: function (objectOf) {
      var turn = itemObject(objectOf);
      return function (window) {
        var args = { rid: this && this.rid };
        var label = window && typeof window === "object" ? window.label : window;
        if (label !== undefined && label !== null) args.window = label;
        return api.invoke("plugin:menu|set_as_window_menu", args).then(turn);
      };
    } }
  ]);
})();
