#pragma once
// Window operations. The windowing backend (GTK) implements WindowManager; these free functions
// forward to it. Called on the main thread an operation takes effect within the call (a move, a
// resize, maximizing and full screen once the current event-loop callback has returned); called
// from another thread it travels to the event loop as a message, in the order sent, and fails
// only when the event loop no longer takes messages. An operation on a window that no longer
// exists is ignored.

#include "shell/records/window_config.hpp"
#include "shell/core/app.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class WindowManager;

// A window of the application. Handles are shared; releasing one does not close the window.
struct Window {
  std::string label;
  WindowManager* manager = nullptr;
  virtual ~Window() = default;
};
using WindowRef = std::shared_ptr<Window>;

// What build_window makes a window from.
struct WindowPlan {
  WindowConfig config;
  std::vector<std::string> page_scripts;  // run in the main frame of each page, at document start
};

// A window notification. Sizes: inner (content) area; position: outer top-left corner; both in
// physical pixels.
struct WindowEvent {
  enum class Kind { Resized, Moved, CloseRequested, Destroyed, Focused, ScaleFactorChanged, ThemeChanged };
  Kind kind;
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  bool focused = false;
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

using OpResult = std::expected<void, std::string>;

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  virtual std::expected<WindowPlan, std::string> window_from_configuration(const WindowConfig&) = 0;
  virtual std::expected<WindowRef, std::string> build_window(WindowPlan plan) = 0;
  virtual std::optional<WindowRef> find_window(std::string_view label) = 0;
  virtual std::vector<WindowRef> list_windows() = 0;

  virtual OpResult center_window(const WindowRef&) = 0;
  virtual OpResult move_window(const WindowRef&, std::int32_t x, std::int32_t y) = 0;
  virtual OpResult resize_window(const WindowRef&, std::uint32_t width, std::uint32_t height) = 0;
  virtual OpResult set_window_fullscreen(const WindowRef&, bool on) = 0;
  virtual OpResult maximize_window(const WindowRef&) = 0;
  virtual OpResult reveal_window(const WindowRef&) = 0;
  virtual OpResult focus_window(const WindowRef&) = 0;
  virtual OpResult unminimize_window(const WindowRef&) = 0;

  virtual std::expected<bool, std::string> query_maximized(const WindowRef&) = 0;
  virtual std::expected<bool, std::string> query_minimized(const WindowRef&) = 0;
  virtual std::expected<bool, std::string> query_fullscreen(const WindowRef&) = 0;

  // Always a queued request, also on the main thread.
  virtual void watch_window_events(const WindowRef&, WindowEventHandler handler) = 0;
};

// Reads a window configuration document straight into the record: unknown or repeated keys and
// values of the wrong type are parse errors.
std::expected<WindowConfig, std::string> parse_window_configuration(std::string_view text);

std::expected<WindowPlan, std::string> window_from_configuration(const AppHandle&, const WindowConfig&);
void add_page_script(WindowPlan& plan, std::string_view script);
std::expected<WindowRef, std::string> build_window(const AppHandle&, WindowPlan plan);
std::optional<WindowRef> find_window(const AppHandle&, std::string_view label);
std::vector<WindowRef> list_windows(const AppHandle&);

OpResult center_window(const WindowRef&);
OpResult move_window(const WindowRef&, std::int32_t x, std::int32_t y);
OpResult resize_window(const WindowRef&, std::uint32_t width, std::uint32_t height);
OpResult set_window_fullscreen(const WindowRef&, bool on);
OpResult maximize_window(const WindowRef&);
OpResult reveal_window(const WindowRef&);
OpResult focus_window(const WindowRef&);
OpResult unminimize_window(const WindowRef&);
std::expected<bool, std::string> query_maximized(const WindowRef&);
std::expected<bool, std::string> query_minimized(const WindowRef&);
std::expected<bool, std::string> query_fullscreen(const WindowRef&);
void watch_window_events(const WindowRef&, WindowEventHandler handler);

}  // namespace shell
