#pragma once
// The GTK 3 / WebKitGTK implementation of the window operations: each window is a GtkWindow
// holding the application's menu bar and one WebKitWebView.

#include "shell/core/page_call.hpp"
#include "shell/core/windows.hpp"
#include "shell/gtk/menu.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

// Where a message from a page's relay came from.
struct MessageOrigin {
  std::string window_label;
  std::string webview_label;
};

struct WebViewSetup {
  // Scripts for every frame of every page, in the page's own world (the page-side API).
  std::vector<std::string_view> page_api_scripts;
  // The relay, run in the shell's own script world in every frame.
  std::string_view relay_script;
  // Called on the main thread for each message that a relay posts; `reply` answers it and may
  // be called once, from any thread.
  std::function<void(const MessageOrigin&, std::string message, Responder reply)> on_message;
  // Called on the main thread when a web view is made and when it goes away, so that events can
  // be delivered to it (a script evaluated in the shell's world of its main frame).
  std::function<void(const std::string& webview_label, std::function<void(std::string script)> deliver)>
      on_webview_created;
  std::function<void(const std::string& webview_label)> on_webview_destroyed;
  // A new document was committed in a web view's main frame.
  std::function<void(const std::string& webview_label)> on_main_frame_document;
  // Page console lines to standard output (test builds).
  bool console_to_stdout = false;
  // Called on the main thread when the last window has gone.
  std::function<void()> on_last_window_closed;
};

class GtkWindowManager final : public WindowManager {
 public:
  GtkWindowManager(WebKitWebContext* context, MenuBarRef menu_bar, WebViewSetup setup);
  ~GtkWindowManager() override;

  std::expected<WindowPlan, std::string> window_from_configuration(const WindowConfig&) override;
  std::expected<WindowRef, std::string> build_window(WindowPlan plan) override;
  std::optional<WindowRef> find_window(std::string_view label) override;
  std::vector<WindowRef> list_windows() override;

  OpResult center_window(const WindowRef&) override;
  OpResult move_window(const WindowRef&, std::int32_t x, std::int32_t y) override;
  OpResult resize_window(const WindowRef&, std::uint32_t width, std::uint32_t height) override;
  OpResult set_window_fullscreen(const WindowRef&, bool on) override;
  OpResult maximize_window(const WindowRef&) override;
  OpResult reveal_window(const WindowRef&) override;
  OpResult focus_window(const WindowRef&) override;
  OpResult unminimize_window(const WindowRef&) override;

  std::expected<bool, std::string> query_maximized(const WindowRef&) override;
  std::expected<bool, std::string> query_minimized(const WindowRef&) override;
  std::expected<bool, std::string> query_fullscreen(const WindowRef&) override;

  void watch_window_events(const WindowRef&, WindowEventHandler handler) override;

  // Name of the script world in which the relay runs, and of its message handler.
  static constexpr const char* script_world = "dovrin-shell";
  static constexpr const char* message_handler = "shell";

  // The address that a window loads for a configured "url".
  static std::string resolve_window_url(std::string_view configured);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when `label` is made only of letters, digits, "-", "/", ":" and "_" (and is not empty).
bool is_valid_window_label(std::string_view label);

}  // namespace shell
