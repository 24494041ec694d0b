#pragma once
// The platform backend, as the window shell builds the application on it. This and the
// interfaces it hands out (EventLoop, WindowManager with its Window and WebView, the menu bar)
// are all that core knows of the platform; shell/gtk implements them on GTK and WebKitGTK.

#include "shell/core/calls/app.hpp"
#include "shell/core/lifetime/event_loop.hpp"
#include "shell/core/platform/menu.hpp"
#include "shell/core/platform/tray.hpp"
#include "shell/core/platform/webview.hpp"
#include "shell/core/platform/windows.hpp"

#include <expected>
#include <memory>
#include <string>

namespace shell {

struct GeneratedContext;

class Platform {
 public:
  virtual ~Platform() = default;

  // Main thread, first of all: connects to the display and prepares the native event loop, with
  // the application's name and default window icon from the context.
  std::expected<void, std::string> start(const GeneratedContext& context) { return start_impl(context); }
  // The native event loop; valid after start.
  EventLoop& loop() { return loop_impl(); }
  // Main thread: makes `menu` the menu bar of the whole application (null: none).
  std::expected<void, std::string> set_app_menu(MenuBarRef menu) { return set_app_menu_impl(std::move(menu)); }
  // Main thread: the web engine's shared state (the schemes of the application content address
  // and of local files, the site's storage) and the window manager whose windows hold web views
  // made with `setup`.
  std::expected<std::shared_ptr<WindowManager>, std::string> make_window_manager(const AppHandle& app,
                                                                                 WebViewSetup setup) {
    return make_window_manager_impl(app, std::move(setup));
  }
  // Main thread: what shows tray icons; null where the platform has no tray.
  std::shared_ptr<TrayHost> make_tray_host() { return make_tray_host_impl(); }

 protected:
  virtual std::expected<void, std::string> start_impl(const GeneratedContext& context) = 0;
  virtual EventLoop& loop_impl() = 0;
  virtual std::expected<void, std::string> set_app_menu_impl(MenuBarRef menu) = 0;
  virtual std::expected<std::shared_ptr<WindowManager>, std::string> make_window_manager_impl(const AppHandle& app,
                                                                                              WebViewSetup setup) = 0;
  virtual std::shared_ptr<TrayHost> make_tray_host_impl() { return nullptr; }
};

// The backend of this program: defined by the one backend library that the program links. Weak,
// so that a program of the core alone (a unit test) links without one; such a program cannot
// enter the event loop.
[[gnu::weak]] std::unique_ptr<Platform> make_platform();

}  // namespace shell
