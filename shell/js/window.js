// window.__SHELL__.window: what the page side of the window service writes by hand (its plain
// functions are made from the native table). A Window object stands for a window by its label;
// getCurrentWindow() gives the one of the calling page's window, labelled as the shell told this
// web view (the label null, which the native side reads as the calling window, where it told
// none). Its on* methods listen for the window's events, which reach the pages of that window.
(function () {
  "use strict";
  var api = window.__SHELL__;
  if (!api) return;

  function handlerCheck(signature, handler) {
    return typeof handler === "function" ? null : Promise.reject(signature + ": the handler must be a function");
  }

  // A listener of one or more of the window's events; resolves with the function that removes it.
  function listener(signature, names, shape) {
    return function (handler) {
      var bad = handlerCheck(signature, handler);
      if (bad) return bad;
      return Promise.all(names.map(function (name) {
        return api.listen(name, function (e) {
          handler({ event: e.event, id: e.id, payload: shape ? shape(e) : e.payload });
        });
      })).then(function (removers) {
        return function () {
          return Promise.all(removers.map(function (remove) {
            return remove();
          })).then(function () {});
        };
      });
    };
  }

  // Close requests: one listener of the document asks every handler, then refuses the close when
  // one of them called preventDefault(), else lets the window go at once.
  var closeHandlers = [];
  var closeListening = null; // the promise of the listener's remover

  function report(error) {
    setTimeout(function () {
      throw error;
    });
  }

  function closeRequested(e) {
    var prevented = false;
    var request = e.payload || {};
    var event = {
      event: e.event,
      id: e.id,
      payload: request,
      preventDefault: function () {
        prevented = true;
      },
      isPreventDefault: function () {
        return prevented;
      }
    };
    return closeHandlers.slice().reduce(function (previous, entry) {
      return previous.then(function () {
        return Promise.resolve().then(function () {
          return entry.fn(event);
        }).catch(report);
      });
    }, Promise.resolve()).then(function () {
      if (prevented)
        return api.emitTo({ kind: "App" }, "window://close-refused", { label: request.label, id: request.id });
      return api.invoke("plugin:window|destroy", { label: request.label });
    });
  }

  function onCloseRequested(handler) {
    var bad = handlerCheck("window.onCloseRequested(handler)", handler);
    if (bad) return bad;
    var entry = { fn: handler };
    closeHandlers.push(entry);
    function drop() {
      var at = closeHandlers.indexOf(entry);
      if (at >= 0) closeHandlers.splice(at, 1);
    }
    if (!closeListening) {
      closeListening = api.listen("window://close-requested", closeRequested);
      closeListening.catch(function () {
        closeListening = null;
      });
    }
    return closeListening.then(function () {
      return function () {
        drop();
        if (closeHandlers.length || !closeListening) return Promise.resolve();
        var listening = closeListening;
        closeListening = null;
        return listening.then(function (remove) {
          return remove();
        });
      };
    }, function (error) {
      drop();
      throw error;
    });
  }

  api.__declare("window", [
    { "class": "Window", key: "label" },
    { name: "getCurrentWindow", build: function (objectOf) {
      return function getCurrentWindow() {
        var place = api.__place();
        return objectOf("Window", place ? place.window : null);
      };
    } },
    { name: "onResized", of: "Window", fn: listener("window.onResized(handler)", ["window://resized"]) },
    { name: "onMoved", of: "Window", fn: listener("window.onMoved(handler)", ["window://moved"]) },
    { name: "onFocusChanged", of: "Window", fn: listener("window.onFocusChanged(handler)",
      ["window://focus", "window://blur"], function (e) {
        return e.event === "window://focus";
      }) },
    { name: "onScaleChanged", of: "Window", fn: listener("window.onScaleChanged(handler)", ["window://scale-change"]) },
    { name: "onThemeChanged", of: "Window", fn: listener("window.onThemeChanged(handler)", ["window://theme-changed"]) },
    { name: "onCloseRequested", of: "Window", fn: onCloseRequested }
  ]);
})();
