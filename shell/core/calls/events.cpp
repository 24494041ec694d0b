/*
 * Keeps a registry of web views with their page listeners, and of native listeners, all under one
 * mutex, and turns each emit into one relay script per reached web view plus direct calls of
 * native listeners. Web views are attached, detached and cleared on the main thread, while
 * listen_page, unlisten_page, listen and unlisten only take the lock. emit gathers the scripts and
 * copies of the native listeners under the lock, then releases it before posting the scripts and
 * calling the natives. A replaced or detached web view is flagged unattached, so deliveries
 * already queued for it are skipped.
 */
#include "shell/core/calls/events.hpp"

#include "shell/core/bytes/json_text.hpp"
#include "shell/core/lifetime/main_queue.hpp"

#include <algorithm>
#include <atomic>

namespace shell {

// Held by shared_ptr so that a queued delivery keeps it alive after it leaves webviews_;
// `attached` then tells that delivery it is gone.
struct EventBroadcaster::Webview {
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::uint64_t handler;
    std::string document;  // the main frame's document that registered it
    std::optional<std::string> heard_label;  // of the events sent to a label, hears only this one's
    // Whether an event sent to `target` is for this listener, once it reaches its web view. A
    // broadcast to everyone passes every target, and a document's own event is its page's business.
    bool hears(const EventTarget& target) const {
      // Example: with heard_label "main", an event sent to label "main" is heard and one sent to
      // "side" is not; without heard_label, any label event that reached the web view is heard.
      // The document case compares tokens, so listeners of an earlier document in the same web
      // view miss it.
      switch (target.kind) {
        case EventTarget::Kind::label: return !heard_label || target.label == *heard_label;
        case EventTarget::Kind::document: return document == target.document;
        case EventTarget::Kind::any:
        case EventTarget::Kind::app: return true;
      }
      // Reached only for a value outside the enum, which is then heard.
      return true;
    }
  };
  std::string label;
  std::string window_label;
  // Called only from the main-thread task that emit posts.
  ScriptDelivery deliver;
  // Ids come from the broadcaster's one counter, so they are unique across all web views and
  // native listeners.
  std::vector<Listener> listeners;
  // Cleared on the main thread when the web view goes; deliveries queued before then check it.
  std::atomic<bool> attached{true};
};

namespace {

std::string bad_event_name(std::string_view name) {
  return "invalid event name `" + std::string(name) +
         "`: only letters, digits, \"-\", \"/\", \":\" and \"_\" are allowed";
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::expected<void, std::string> page_may_send_event(std::string_view name) {
  if (name == page_sent_shell_event) return {};
  for (auto prefix : shell_event_prefixes)
    if (name.starts_with(prefix))
      return std::unexpected("the event `" + std::string(name) +
                             "` is sent by the shell only: a page may listen for it but not send it");
  return {};
}

EventBroadcaster::EventBroadcaster() = default;
EventBroadcaster::~EventBroadcaster() = default;

void EventBroadcaster::attach_webview(std::string webview_label, ScriptDelivery deliver) {
  SHELL_MAIN_THREAD_ONLY();
  // Built before the lock is taken, so the allocation happens outside it.
  auto w = std::make_shared<Webview>();
  w->label = std::move(webview_label);
  w->deliver = std::move(deliver);
  std::lock_guard lock(mutex_);
  // A repeated label is swapped in place, keeping attach order; the old object, with its
  // listeners, is flagged so its queued deliveries are dropped.
  for (auto& old : webviews_)
    if (old->label == w->label) {
      old->attached = false;
      old = std::move(w);
      return;
    }
  webviews_.push_back(std::move(w));
}

void EventBroadcaster::detach_webview(std::string_view webview_label) {
  SHELL_MAIN_THREAD_ONLY();
  std::lock_guard lock(mutex_);
  std::erase_if(webviews_, [&](const std::shared_ptr<Webview>& w) {
    if (w->label != webview_label) return false;
    w->attached = false;
    return true;
  });
}

void EventBroadcaster::drop_page_listeners(std::string_view webview_label) {
  SHELL_MAIN_THREAD_ONLY();
  std::lock_guard lock(mutex_);
  // Keeps the web view and its delivery; only the listeners of the old document go.
  for (auto& w : webviews_)
    if (w->label == webview_label) w->listeners.clear();
}

std::expected<std::uint64_t, std::string> EventBroadcaster::listen_page(std::string_view webview_label,
                                                                        std::string_view window_label,
                                                                        std::string_view event,
                                                                        std::uint64_t handler,
                                                                        std::string_view document,
                                                                        std::optional<std::string> heard_label) {
  if (!is_valid_event_name(event)) return std::unexpected(bad_event_name(event));
  std::lock_guard lock(mutex_);
  for (auto& w : webviews_)
    if (w->label == webview_label) {
      // Each registration overwrites the stored window label, so the last one wins for
      // label-addressed emits and has_page_listener.
      w->window_label = window_label;
      auto id = next_id_++;
      w->listeners.push_back({id, std::string(event), handler, std::string(document), std::move(heard_label)});
      return id;
    }
  // An id is drawn only on success, so a refusal consumes none.
  return std::unexpected("web view `" + std::string(webview_label) + "` cannot receive events");
}

bool EventBroadcaster::unlisten_page(std::string_view webview_label, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  for (auto& w : webviews_)
    if (w->label == webview_label)
      return std::erase_if(w->listeners, [&](const Webview::Listener& l) { return l.id == id; }) > 0;
  return false;
}

bool EventBroadcaster::has_page_listener(std::string_view label, std::string_view event) {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(webviews_, [&](const std::shared_ptr<Webview>& w) {
    return (w->label == label || w->window_label == label) &&
           std::ranges::any_of(w->listeners, [&](const Webview::Listener& l) {
             // A label target is used so that heard_label filters here exactly as emit would.
             return l.event == event && l.hears(EventTarget{EventTarget::Kind::label, std::string(label)});
           });
  });
}

std::expected<std::uint64_t, std::string> EventBroadcaster::listen(std::string_view event, NativeListener listener) {
  if (!is_valid_event_name(event)) return std::unexpected(bad_event_name(event));
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  // Stored behind shared_ptr so emit can copy it out and call it after unlocking, even if unlisten
  // removes the entry meanwhile.
  natives_.push_back({id, std::string(event), std::make_shared<NativeListener>(std::move(listener))});
  return id;
}

bool EventBroadcaster::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(natives_, [&](const NativeEntry& n) { return n.id == id; }) > 0;
}

std::expected<void, std::string> EventBroadcaster::emit(const EventTarget& target, std::string_view name,
                                                        const std::string& payload) {
  if (!is_valid_event_name(name)) return std::unexpected(bad_event_name(name));

  std::vector<std::pair<std::shared_ptr<Webview>, std::string>> deliveries;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<NativeListener>>> natives;
  {
    std::lock_guard lock(mutex_);
    // Filled once, at the first web view with a matching listener, and reused for every later one.
    std::string head, tail;  // the parts of the script that every web view shares
    const bool to_document = target.kind == EventTarget::Kind::document;
    // An app target skips web views entirely.
    if (target.kind != EventTarget::Kind::app) {
      for (const auto& w : webviews_) {
        if (target.kind == EventTarget::Kind::label && w->label != target.label && w->window_label != target.label)
          continue;
        // For a document target, target.label must be the web view's own label; its window label
        // does not match.
        if (to_document && w->label != target.label) continue;
        // Example: listeners (id 4, handler 2) and (id 9, handler 5) give "4,2,9,5", the pairs
        // flattened.
        std::string ids;
        for (const auto& l : w->listeners)
          if (l.event == name && l.hears(target)) {
            if (!ids.empty()) ids += ',';
            ids += std::to_string(l.id);
            ids += ',';
            ids += std::to_string(l.handler);
          }
        if (ids.empty()) continue;
        if (head.empty()) {
          head = "window.__shellRelay&&window.__shellRelay.event([";
          append_json_string(head, name);
          head += ",[";
          tail = "],";
          append_json_string(tail, payload);
          tail += ']';
          // The token goes after the closing bracket, as a second argument to the relay:
          // event([...],"token").
          if (to_document) {
            tail += ',';
            append_json_string(tail, target.document);
          }
          tail += ");";
        }
        deliveries.emplace_back(w, head + ids + tail);
      }
    }
    // Label and document targets never reach native listeners.
    if (target.kind == EventTarget::Kind::any || target.kind == EventTarget::Kind::app)
      for (const auto& n : natives_)
        if (n.event == name) natives.emplace_back(n.id, n.listener);
  }

  // An empty batch counts as queued, so the main queue is used only when there is a script;
  // `attached` is read when the task runs, not when it was queued.
  bool queued = deliveries.empty() || post_to_main([deliveries = std::move(deliveries)]() mutable {
                  for (auto& [w, script] : deliveries)
                    if (w->attached && w->deliver) w->deliver(std::move(script));
                });
  // Called on this thread after the lock is released, whether or not posting succeeded.
  for (auto& [id, listener] : natives) (*listener)(id, payload);
  if (!queued)
    return std::unexpected("the event could not be handed to the web views: the main thread no longer takes messages");
  return {};
}

std::expected<void, std::string> broadcast_event(const AppHandle& app, std::string_view name,
                                                 std::string payload_json) {
  if (!app || !app->events) return std::unexpected("the application has no event broadcaster");
  // A default EventTarget is Kind::any: every matching page listener and every native listener.
  return app->events->emit(EventTarget{}, name, payload_json);
}

std::expected<void, std::string> broadcast_event(const AppHandle& app, std::string_view name,
                                                 const PayloadWriter& write_payload) {
  // Checking first means a bad name never costs the payload's writing; emit checks it again.
  if (!is_valid_event_name(name)) return std::unexpected(bad_event_name(name));
  std::string payload;
  write_payload(payload);
  return broadcast_event(app, name, std::move(payload));
}

std::expected<void, std::string> emit_to_document(const AppHandle& app, const DocumentKey& document,
                                                  std::string_view name, std::string payload_json) {
  if (!app || !app->events) return std::unexpected("the application has no event broadcaster");
  // The document key's web view label fills the target's label field.
  return app->events->emit(EventTarget{EventTarget::Kind::document, document.webview, document.document}, name,
                           payload_json);
}

}  // namespace shell
