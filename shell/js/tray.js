// window.__SHELL__.tray: what the page side of the tray icon service writes by hand (its plain
// functions, an icon's look, are made from the native table). TrayIcon.new gives a TrayIcon object holding its
// resource id and its icon id; an icon made with an `action` has it called with each event of
// that icon. Events reach the page as "tray://event" with the payload {id, type, ...}, which a
// page may also listen for itself (an icon outlives the page that made it). Menus go as the menu
// service's Menu objects, images as Image objects or the bytes of an image file.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;

  // The actions of this document's icons, called with each event of their icon.
  var actions = api.__actions("tray://event");

  function iconObject(objectOf) {
    return function (answer) {
      return answer === null ? null : objectOf("TrayIcon", answer.rid, { id: answer.id });
    };
  }

  // A menu as its resource id; null clears it.
  function menuRid(signature, menu) {
    if (menu === null) return null;
    if (menu && typeof menu === "object" && typeof menu.rid === "number") return menu.rid;
    throw signature + ": the menu must be a Menu object, was given " + typeof menu;
  }

  var options = ["id", "icon", "menu", "tooltip", "title", "menuOnLeftClick", "action"];
  var signature = "TrayIcon.new({" + options.join(", ") + "})";
  api.__declare("tray", [
    { command: "new", name: "TrayIcon.new", build: function (objectOf) {
      var turn = iconObject(objectOf);
      return function (given) {
        var args = {};
        var action;
        try {
          if (arguments.length > 1) throw signature + ": takes at most 1 argument, was given " + arguments.length;
          if (given !== undefined && given !== null && (typeof given !== "object" || Array.isArray(given)))
            throw signature + ": the options must be an object";
          Object.keys(given || {}).forEach(function (name) {
            if (options.indexOf(name) < 0)
              throw signature + ": unknown option " + JSON.stringify(name) + ", expected " + options.join(", ");
            if (given[name] === undefined) return;
            if (name === "action") action = given.action;
            else if (name === "menu") args.menu = menuRid(signature, given.menu);
            else args[name] = given[name];
          });
          if (action !== undefined && typeof action !== "function") throw signature + ": the action must be a function";
        } catch (text) {
          return Promise.reject(text);
        }
        return actions.made(action, function () {
          return api.invoke("plugin:tray|new", args);
        }).then(turn);
      };
    } },
    { command: "get_by_id", name: "TrayIcon.getById", build: function (objectOf) {
      var turn = iconObject(objectOf);
      return function (id) {
        if (id === undefined) return Promise.reject("TrayIcon.getById(id): id is missing");
        return api.invoke("plugin:tray|get_by_id", { id: id }).then(turn);
      };
    } },
    { command: "remove_by_id", name: "TrayIcon.removeById", build: function () {
      return function (id) {
        if (id === undefined) return Promise.reject("TrayIcon.removeById(id): id is missing");
        return api.invoke("plugin:tray|remove_by_id", { id: id }).then(function () {
          actions.forget(id);
        });
      };
    } },
    { command: "set_menu", of: "TrayIcon", build: function () {
      return function (menu) {
        var args = { rid: this && this.rid };
        try {
          if (menu === undefined) throw "trayIcon.setMenu(menu): menu is missing";
          args.menu = menuRid("trayIcon.setMenu(menu)", menu);
        } catch (text) {
          return Promise.reject(text);
        }
        return api.invoke("plugin:tray|set_menu", args).then(function () {});
      };
    } }
  ]);
})();
