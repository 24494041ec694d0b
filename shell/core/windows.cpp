/*
 * Forwards window requests to the backend's window manager, reached through app->windows or
 * through each window's manager pointer. Without a manager, operations fail with one shared text,
 * lookups return nothing and watching is skipped.
 */
#include "shell/core/windows.hpp"

namespace shell {
namespace {
const std::string no_backend = "no window backend runs";
}

std::expected<WindowPlan, std::string> window_from_configuration(const AppHandle& app, const WindowConfig& c) {
  // A null handle, or one without a window manager, fails here before anything is dereferenced.
  if (!app || !app->windows) return std::unexpected(no_backend);
  return app->windows->window_from_configuration(c);
}

// The script is copied into the plan, so the view need not outlive the call.
void add_page_script(WindowPlan& plan, std::string_view script) { plan.page_scripts.emplace_back(script); }

std::expected<WindowRef, std::string> build_window(const AppHandle& app, WindowPlan plan) {
  if (!app || !app->windows) return std::unexpected(no_backend);
  return app->windows->build_window(std::move(plan));
}

std::optional<WindowRef> find_window(const AppHandle& app, std::string_view label) {
  if (!app || !app->windows) return std::nullopt;
  return app->windows->find_window(label);
}

std::vector<WindowRef> list_windows(const AppHandle& app) {
  if (!app || !app->windows) return {};
  return app->windows->list_windows();
}

// Guards against a null window or a missing manager, then calls the manager method of the same
// name with the window first. __VA_OPT__ adds the comma only when extra arguments are given.
#define DOVRIN_FORWARD(name, ...)                                  \
  if (!w || !w->manager) return std::unexpected(no_backend);       \
  return w->manager->name(w __VA_OPT__(, ) __VA_ARGS__);

OpResult center_window(const WindowRef& w) { DOVRIN_FORWARD(center_window) }
OpResult move_window(const WindowRef& w, std::int32_t x, std::int32_t y) { DOVRIN_FORWARD(move_window, x, y) }
OpResult resize_window(const WindowRef& w, std::uint32_t width, std::uint32_t height) {
  DOVRIN_FORWARD(resize_window, width, height)
}
OpResult set_window_fullscreen(const WindowRef& w, bool on) { DOVRIN_FORWARD(set_window_fullscreen, on) }
OpResult maximize_window(const WindowRef& w) { DOVRIN_FORWARD(maximize_window) }
OpResult reveal_window(const WindowRef& w) { DOVRIN_FORWARD(reveal_window) }
OpResult focus_window(const WindowRef& w) { DOVRIN_FORWARD(focus_window) }
OpResult unminimize_window(const WindowRef& w) { DOVRIN_FORWARD(unminimize_window) }
// Queries share the guard, so a missing backend gives an error rather than false.
std::expected<bool, std::string> query_maximized(const WindowRef& w) { DOVRIN_FORWARD(query_maximized) }
std::expected<bool, std::string> query_minimized(const WindowRef& w) { DOVRIN_FORWARD(query_minimized) }
std::expected<bool, std::string> query_fullscreen(const WindowRef& w) { DOVRIN_FORWARD(query_fullscreen) }

#undef DOVRIN_FORWARD

// Without a window or a manager, the handler is dropped and never called.
void watch_window_events(const WindowRef& w, WindowEventHandler handler) {
  if (w && w->manager) w->manager->watch_window_events(w, std::move(handler));
}

}  // namespace shell
