#pragma once
// The event broadcaster: delivers a named event with a JSON payload to the page listeners of
// every web view (queued for the main thread) and to native listeners.
//
// Page listeners are registered by the built-in "event" page service ("plugin:event|listen",
// shell/services/event).
// A page listener is known by its registration id (what the page's handler receives as "id")
// and by the handler number that the page API chose for it. Deliveries to a web view are one
// script per broadcast, run by the backend in the shell's script world of its main frame:
//
//   window.__shellRelay&&window.__shellRelay.event(["<name>",[<id>,<handler>,...],"<payload>"]);
//
// where "<payload>" is the payload text as a JSON string (a string literal for the script). The
// relay hands the array on to the page API, which gives each listener
// {event, payload: <payload text read as JSON>, id}.
//
// An event for one document (a watcher's change, a menu item's click, a dialog's answer: that
// document's business) reaches only the listeners that this document registered, and its
// script names the document, so that the relay hands it on only while that document is the
// one in the main frame (a new page may have come since it was queued):
//
//   window.__shellRelay&&window.__shellRelay.event([...],"<document token>");
//
// Page listeners live in a web view's main frame only: a document in a sub-frame cannot listen,
// so an event for it reaches nobody, and never the main frame's document.

#include "shell/core/calls/app.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Letters, digits, "-", "/", ":" and "_"; not empty.
bool is_valid_event_name(std::string_view name);

// The shell's own events: every name that begins with one of these. The shell sends them and
// pages listen for them; a page that could send them could make a menu item's or a tray icon's
// action run as if the user had chosen it, or fake a window's or a store's change.
inline constexpr std::string_view shell_event_prefixes[] = {"app://", "fs://", "menu://", "store://", "tray://", "window://"};
// The one shell event that a page sends: its answer to a close request (shell/js/window.js).
inline constexpr std::string_view page_sent_shell_event = "window://close-refused";
// Whether a page may send an event of that name; the refusal otherwise:
// "the event `menu://click` is sent by the shell only: a page may listen for it but not send it".
std::expected<void, std::string> page_may_send_event(std::string_view name);

// Writes a payload as JSON text into `out` (appending). Lets a caller write keys in its own
// order, which a JSON value (whose objects sort their keys) would not keep; its texts go through
// append_json_string (shell/core/bytes/json_text.hpp).
using PayloadWriter = std::function<void(std::string& out)>;

// Runs a script in a web view (see above); called on the main thread only.
using ScriptDelivery = std::function<void(std::string script)>;
// A native listener: its registration id and the payload text; called on the broadcasting thread.
using NativeListener = std::function<void(std::uint64_t id, const std::string& payload)>;

// Where an event goes: everywhere, native listeners only, the web views with a label, or one
// document.
struct EventTarget {
  enum class Kind { any, app, label, document };
  Kind kind = Kind::any;
  std::string label;     // for Kind::label: a web view's or a window's label; Kind::document: the web view's
  std::string document = {};  // for Kind::document: the document's token
};

class EventBroadcaster {
 public:
  EventBroadcaster();
  ~EventBroadcaster();
  EventBroadcaster(const EventBroadcaster&) = delete;
  EventBroadcaster& operator=(const EventBroadcaster&) = delete;

  // Main thread. A web view whose page listeners can receive events; attaching a label again
  // replaces the web view and drops its listeners.
  void attach_webview(std::string webview_label, ScriptDelivery deliver);
  // Main thread. Drops the web view and its listeners; deliveries still queued for it are dropped.
  void detach_webview(std::string_view webview_label);
  // Main thread. A new document in the web view's main frame: its page listeners are gone.
  void drop_page_listeners(std::string_view webview_label);

  // Registers a page listener of the web view, for the document `document` in its main frame;
  // fails for a bad name or an unknown web view. `window_label` lets an event addressed to the
  // window reach it. With `heard_label`, of the events sent to a label the listener hears only
  // those sent to that one; what is sent to everyone or to its document still reaches it.
  std::expected<std::uint64_t, std::string> listen_page(std::string_view webview_label,
                                                        std::string_view window_label, std::string_view event,
                                                        std::uint64_t handler, std::string_view document = {},
                                                        std::optional<std::string> heard_label = std::nullopt);
  // Removes the page listener `id` of the web view; true when there was one.
  bool unlisten_page(std::string_view webview_label, std::uint64_t id);

  // Whether a page listener of `event` would receive it when addressed to `label` (a web view's or
  // its window's label).
  bool has_page_listener(std::string_view label, std::string_view event);

  // Registers a native listener; fails for a bad name.
  std::expected<std::uint64_t, std::string> listen(std::string_view event, NativeListener listener);
  bool unlisten(std::uint64_t id);

  // Any thread. Hands the payload text to every listener of `name` that `target` reaches: the
  // deliveries to web views are queued for the main thread in one message; native listeners
  // are called before this returns. Fails for a bad name, or when the main thread's queue no
  // longer takes messages (native listeners have then been called).
  std::expected<void, std::string> emit(const EventTarget& target, std::string_view name,
                                        const std::string& payload);

 private:
  struct Webview;
  struct NativeEntry {
    std::uint64_t id;
    std::string event;
    std::shared_ptr<NativeListener> listener;
  };
  std::mutex mutex_;
  std::vector<std::shared_ptr<Webview>> webviews_;  // in attach order
  std::vector<NativeEntry> natives_;
  std::uint64_t next_id_ = 1;
};

// Broadcasts `name` to every listener of the application. The payload is written once and that
// one text is handed to every listener. Fails for a bad name, or when the main thread's queue no
// longer takes messages.
std::expected<void, std::string> broadcast_event(const AppHandle& app, std::string_view name,
                                                 std::string payload_json);
std::expected<void, std::string> broadcast_event(const AppHandle& app, std::string_view name,
                                                 const PayloadWriter& write_payload);

// Sends `name` to the one document `document` (a resource's owner) and to nobody else: no other
// page, no native listener. Fails as broadcast_event does.
std::expected<void, std::string> emit_to_document(const AppHandle& app, const DocumentKey& document,
                                                  std::string_view name, std::string payload_json);

}  // namespace shell
