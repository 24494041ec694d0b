// The page API: window.__SHELL__, in every frame. `invoke(command, args)` calls a native command
// and returns a promise of its answer; `listen`, `unlisten`, `emit` and `emit_to` handle events;
// one read-only member per built-in page service calls that service's commands.
//
// Calls leave as the DOM event "shell-call" on this frame's document, with a JSON text as its
// detail: {"id":<call number>,"cmd":<name>,"args":<value>} or, for an ArrayBuffer or a typed
// array, {"id":...,"cmd":...,"bytes":<base64>}. The shell's relay (shell/js/relay.js), in a
// script world of its own, carries them to the native bridge and answers with the DOM event
// "shell-answer", detail [<call number>,<true to resolve, false to reject>,<value>]. Events
// arrive as "shell-event", detail [<name>,[<registration id>,<handler number>,...],<payload text>].
// Details are texts because the page and the relay share the document but no script objects.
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

  function base64(value) {
    var bytes = ArrayBuffer.isView(value)
      ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength)
      : new Uint8Array(value);
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var call = { id: nextCall++, cmd: String(cmd) };
      if (args === undefined) call.args = {};
      else if (isBytes(args)) call.bytes = base64(args);
      else call.args = args;
      // Throws (and so rejects) for values that have no JSON text, such as cycles.
      var detail = JSON.stringify(call);
      pending.set(call.id, { resolve: resolve, reject: reject });
      doc.dispatchEvent(new CustomEvent("shell-call", { detail: detail }));
    });
  }

  doc.addEventListener("shell-answer", function (e) {
    var answer;
    try {
      answer = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    if (!Array.isArray(answer)) return;
    var waiting = pending.get(answer[0]);
    if (!waiting) return;
    pending.delete(answer[0]);
    if (answer[1] === true) waiting.resolve(answer[2]);
    else waiting.reject(answer[2]);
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

  // Resolves with a function that removes the listener.
  function listen(event, handler, options) {
    if (typeof handler !== "function") return Promise.reject("the event handler must be a function");
    var number = newHandlerNumber();
    handlers.set(number, { event: event, fn: handler });
    var target = options && options.target !== undefined ? options.target : { kind: "Any" };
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

  var api = {};
  function constant(object, name, value, enumerable) {
    Object.defineProperty(object, name, { value: value, enumerable: enumerable });
  }
  constant(api, "invoke", invoke, true);
  constant(api, "listen", listen, true);
  constant(api, "unlisten", unlisten, true);
  constant(api, "emit", emit, true);
  constant(api, "emit_to", emit_to, true);

  // Adds the read-only member `service` with one function per command, each calling
  // "plugin:<service>|<command>". Used by the service scripts too.
  function defineService(service, commands, extra) {
    if (Object.prototype.hasOwnProperty.call(api, service)) return;
    var member = {};
    commands.forEach(function (command) {
      var key = "plugin:" + service + "|" + command;
      member[command] = function (args) {
        return invoke(key, args);
      };
    });
    Object.keys(extra || {}).forEach(function (name) {
      member[name] = extra[name];
    });
    constant(api, service, Object.freeze(member), true);
  }
  constant(api, "__define_service", defineService, false);

  defineService("app", [
    "app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
    "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
    "shell_version", "supports_multiple_windows", "version"
  ]);
  defineService("event", [], { listen: listen, unlisten: unlisten, emit: emit, emit_to: emit_to });
  defineService("image", ["from_bytes", "from_path", "new", "rgba", "size"]);
  defineService("menu", [
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
    "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
    "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"
  ]);
  // POSIX path texts, worked out natively; see docs/page-api.md for the cases.
  function onPath(command, args) {
    return invoke("plugin:path|" + command, args);
  }
  function pathOf(command) {
    return function (path) {
      return onPath(command, { path: path });
    };
  }
  function pathsOf(command) {
    return function () {
      return onPath(command, { paths: Array.prototype.slice.call(arguments) });
    };
  }
  defineService("path", [
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"
  ], {
    basename: pathOf("basename"),
    dirname: pathOf("dirname"),
    extname: pathOf("extname"),
    is_absolute: pathOf("is_absolute"),
    join: pathsOf("join"),
    normalize: pathOf("normalize"),
    resolve: pathsOf("resolve"),
    // `directory`: "appconfig", "appdata", "applocaldata", "appcache", "applog", "home", "download",
    // "document", "desktop", "picture", "audio", "video" or "temp"; `path` (optional) relative.
    resolve_directory: function (directory, path) {
      return onPath("resolve_directory", { directory: directory, path: path });
    }
  });
  defineService("resources", ["close"]);
  defineService("tray", [
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"
  ]);
  defineService("webview", [
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
    "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
    "webview_hide", "webview_position", "webview_show", "webview_size"
  ]);
  defineService("window", [
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
    "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
    "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
    "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
    "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
    "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
    "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
    "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
    "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
    "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
    "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
    "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"
  ]);

  Object.defineProperty(window, "__SHELL__", { value: api, enumerable: false, writable: false, configurable: false });
})();
