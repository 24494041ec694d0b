#pragma once
// A window's notifications as events for the page listeners of its web views, and the close
// request that such a page may refuse: the page gets "window://close-requested" with an id and
// either lets the window go (destroy) or answers with "window://close-refused" {label, id} to
// the application; without an answer within the bound the window closes all the same.

#include "shell/core/calls/app.hpp"
#include "shell/core/platform/windows.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace shell {

inline constexpr std::string_view window_resized_event = "window://resized";
inline constexpr std::string_view window_moved_event = "window://moved";
inline constexpr std::string_view close_requested_event = "window://close-requested";
inline constexpr std::string_view close_refused_event = "window://close-refused";
inline constexpr std::string_view window_destroyed_event = "window://destroyed";
inline constexpr std::string_view window_focus_event = "window://focus";
inline constexpr std::string_view window_blur_event = "window://blur";
inline constexpr std::string_view window_scale_event = "window://scale-change";
inline constexpr std::string_view window_theme_event = "window://theme-changed";

// How long a page may take to refuse a close.
inline constexpr std::chrono::milliseconds close_answer_bound{2000};

// Runs `fn` on the main thread after `delay`, without holding any thread meanwhile.
using WindowServiceTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;
WindowServiceTimer default_window_timer();

// The event name and payload text that the page listeners get for a notification; nothing for
// the close request, whose event carries the request's id (CloseRequests::ask).
std::optional<std::pair<std::string_view, std::string>> page_event_of(const WindowEvent& event);

class CloseRequests : public std::enable_shared_from_this<CloseRequests> {
 public:
  explicit CloseRequests(WindowServiceTimer timer);

  std::weak_ptr<App> app;

  // Main thread. True when a page listener of the window's close request was asked, so the
  // window waits for it (or for the bound); false when none listens and the window may close.
  bool ask(const WindowRef& window);
  // A refusal {"label", "id"}: the request of that id is dropped and the window stays.
  void refused(const std::string& payload);
  // The window is closing or gone: its request is dropped.
  void forget(const std::string& label);
  bool waiting(const std::string& label);

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> pending_;
  std::uint64_t next_id_ = 1;
  WindowServiceTimer timer_;
};

// Main thread, for a window just built: its notifications go to its pages' listeners and its
// close requests to `requests`.
void forward_window_events(std::weak_ptr<App> app, const std::shared_ptr<CloseRequests>& requests,
                           const WindowRef& window);

}  // namespace shell
