/*
 * Turns a window's platform notifications into page events addressed to the window's label, and
 * runs the close request that a page may refuse. forward_window_events sets up both sides on a new
 * window: a close guard that calls CloseRequests::ask, and a watcher that maps each WindowEvent
 * through page_event_of and emits it. CloseRequests keeps one pending id per label, under its
 * mutex. ask adds that id and starts a timer, while refused and forget remove it. The timer
 * callback destroys the window only if the same id is still pending when the bound runs out.
 */
#include "shell/services/window/window_events.hpp"

#include "shell/core/calls/events.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/lifetime/task_runner.hpp"

#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

namespace shell {

// The timer is owned only by the shared_ptr captured in its own completion handler, so it lives
// until the wait ends. A cancelled or failed wait (nonzero error code) drops `fn`; a finished one
// hands `fn` to the main thread instead of running it on the executor's thread.
WindowServiceTimer default_window_timer() {
  return [](std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(task_executor(), delay);
    timer->async_wait([timer, fn = std::move(fn)](const asio::error_code& ec) {
      if (!ec) post_to_main(fn);
    });
  };
}

// Sizes, positions and the scale become small JSON objects: a Resized event of 800 by 600 gives
// {"width":800,"height":600}. Destroyed and focus changes carry the text null, and the focused
// flag picks the focus or the blur event. The last return covers a kind value outside the listed
// cases.
std::optional<std::pair<std::string_view, std::string>> page_event_of(const WindowEvent& e) {
  using K = WindowEvent::Kind;
  switch (e.kind) {
    case K::Resized:
      return std::pair{window_resized_event, nlohmann::json{{"width", e.width}, {"height", e.height}}.dump()};
    case K::Moved:
      return std::pair{window_moved_event, nlohmann::json{{"x", e.x}, {"y", e.y}}.dump()};
    case K::Destroyed:
      return std::pair{window_destroyed_event, std::string("null")};
    case K::Focused:
      return std::pair{e.focused ? window_focus_event : window_blur_event, std::string("null")};
    case K::ScaleFactorChanged:
      return std::pair{window_scale_event,
                       nlohmann::json{{"scaleFactor", e.scale_factor}, {"size", {{"width", e.width}, {"height", e.height}}}}.dump()};
    case K::ThemeChanged:
      return std::pair{window_theme_event, nlohmann::json(e.dark ? "dark" : "light").dump()};
    case K::CloseRequested:
      return std::nullopt;
  }
  return std::nullopt;
}

// An empty timer falls back to default_window_timer, so timer_ is always callable.
CloseRequests::CloseRequests(WindowServiceTimer timer)
    : timer_(timer ? std::move(timer) : default_window_timer()) {}

// Returns false without sending anything when the app is gone, it has no event hub, the window is
// null, or no page of the label listens; the caller then closes at once.
bool CloseRequests::ask(const WindowRef& window) {
  auto a = app.lock();
  if (!a || !a->events || !window) return false;
  const std::string label = window->label;
  if (!a->events->has_page_listener(label, close_requested_event)) return false;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (pending_.contains(label)) return true;  // asked already: the same answer decides
    // Ids only grow, so a late refusal or timer from an earlier request can be told from the
    // current one by comparing ids.
    id = next_id_++;
    pending_[label] = id;
  }
  auto sent = a->events->emit(EventTarget{EventTarget::Kind::label, label}, close_requested_event,
                              nlohmann::json{{"id", id}, {"label", label}}.dump());
  // A failed emit leaves nobody to answer, so the pending id is removed and the window may close
  // now.
  if (!sent) {
    forget(label);
    return false;
  }
  // The timer callback holds only weak pointers, so it keeps neither the window nor this object
  // alive while the bound runs; with either one gone it does nothing.
  std::weak_ptr<Window> weak = window;
  std::weak_ptr<CloseRequests> self = weak_from_this();
  timer_(close_answer_bound, [self, weak, label, id] {
    auto requests = self.lock();
    if (!requests) return;
    {
      std::lock_guard lock(requests->mutex_);
      auto it = requests->pending_.find(label);
      // An id that no longer matches means the request was refused, forgotten or replaced by a
      // newer one, so the window stays.
      if (it == requests->pending_.end() || it->second != id) return;
      requests->pending_.erase(it);
    }
    // The entry is erased under the lock before the destroy, so the window's Destroyed event then
    // finds nothing left to forget.
    if (auto w = weak.lock()) (void)w->change(WindowChange::destroy);
  });
  return true;
}

void CloseRequests::refused(const std::string& payload) {
  // Parsing without exceptions yields a discarded value on bad text, which fails is_object. Any
  // malformed payload, or an id that is not an unsigned number, is ignored.
  auto v = nlohmann::json::parse(payload, nullptr, false);
  if (!v.is_object() || !v.contains("label") || !v["label"].is_string() || !v.contains("id") ||
      !v["id"].is_number_unsigned())
    return;
  std::lock_guard lock(mutex_);
  auto it = pending_.find(v["label"].get<std::string>());
  // Only a refusal carrying the current id counts. With pending {main: 3}, a refusal {label: main,
  // id: 2} leaves the request and its timer running.
  if (it != pending_.end() && it->second == v["id"].get<std::uint64_t>()) pending_.erase(it);
}

void CloseRequests::forget(const std::string& label) {
  std::lock_guard lock(mutex_);
  pending_.erase(label);
}

bool CloseRequests::waiting(const std::string& label) {
  std::lock_guard lock(mutex_);
  return pending_.contains(label);
}

void forward_window_events(std::weak_ptr<App> app, const std::shared_ptr<CloseRequests>& requests,
                           const WindowRef& window) {
  std::weak_ptr<CloseRequests> weak_requests = requests;
  // The guard returns whatever ask returns: true keeps the window open while the page decides,
  // false lets the close go on. It holds the requests weakly, so once they are gone every close
  // proceeds.
  window->set_close_guard([weak_requests](Window& w) {
    auto r = weak_requests.lock();
    return r && r->ask(w.shared_from_this());
  });
  const std::string label = window->label;
  watch_window_events(window, [app, weak_requests, label](const WindowEvent& e) {
    // A destroyed window's pending request is dropped before the event goes out, so a later timer
    // for that label finds nothing and does nothing.
    if (e.kind == WindowEvent::Kind::Destroyed)
      if (auto r = weak_requests.lock()) r->forget(label);
    auto page_event = page_event_of(e);
    auto a = app.lock();
    // CloseRequested has no page event here, because ask sends that one itself with its id.
    if (!page_event || !a || !a->events) return;
    (void)a->events->emit(EventTarget{EventTarget::Kind::label, label}, page_event->first, page_event->second);
  });
}

}  // namespace shell
