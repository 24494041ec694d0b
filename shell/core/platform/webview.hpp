#pragma once
// The system web view of a window, as core sees it: the platform seam for web views. A backend
// implements the protected `*_impl` functions (main thread only) and reports what its engine
// tells it (a relay's message, a new document, the end of the view) through the protected
// notify functions; core turns those into page calls and event deliveries.
//
// Every web view runs, in every frame at document start, the page-side API scripts in the page's
// own world and the relay (shell/js/relay.js) in the shell's own script world `shell_script_world`,
// where the relay posts to the message handler `shell_message_handler` and the backend answers
// each message once; after the page-side API scripts, page_labels_script() in the page's world.
// The plan's page scripts run in the main frame only, in the page's world.

#include "shell/core/calls/page_call.hpp"
#include "shell/records/window_config.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class PageChannel;

// The script world of the shell's relay, hidden from the page's own scripts, and the name of
// the handler that the relay posts to.
inline constexpr const char* shell_script_world = "shell-relay";
inline constexpr const char* shell_message_handler = "shell";

// What every web view of the application shares.
struct WebViewSetup {
  // Scripts for every frame of every page, in the page's own world (the page-side API).
  std::vector<std::string_view> page_api_scripts;
  // The relay, run in the shell's own script world in every frame.
  std::string_view relay_script;
  // Where the relays' messages and the web views' lives are reported; null: nowhere.
  std::shared_ptr<PageChannel> channel;
  // Page console lines to standard output (test builds).
  bool console_to_stdout = false;
};

// Where a web view sits in its window's content area, in physical pixels.
struct WebViewBounds {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// A further web view for a window: its label, address and place (physical pixels).
struct WebViewPlan {
  std::string label;
  std::string url;
  WebViewBounds bounds;
};

using WebViewResult = std::expected<void, std::string>;

class WebView : public std::enable_shared_from_this<WebView> {
 public:
  WebView(std::string label, std::string window_label, std::shared_ptr<PageChannel> channel);
  virtual ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  const std::string label;
  const std::string window_label;

  // The script that tells the page API of every frame this web view's label and its window's,
  // run in the page's world right after the page-side API scripts and before any script of the
  // page, so that the page's own window and web view carry their labels.
  std::string page_labels_script() const;

  // Any thread: runs `script` in the shell's script world of the main frame. Dropped once the
  // web view is gone.
  void run_shell_script(std::string script);

  // Main thread only: the operations of the web view service. The web view that a window was
  // built with fills the window and is not placed by hand.
  bool fills_window() const { return label == window_label; }
  std::expected<WebViewBounds, std::string> bounds();
  double scale_factor();
  WebViewResult set_bounds(const WebViewBounds& bounds);
  WebViewResult focus();
  WebViewResult set_zoom(double zoom);
  WebViewResult set_background_color(const Color& color);
  // Opens the web inspector when it is closed, closes it when it is open.
  WebViewResult toggle_inspector();
  // The print dialog, without waiting for it: `done` runs on the main thread when it closes.
  void print(std::function<void(WebViewResult)> done);

 protected:
  virtual void run_shell_script_impl(const std::string& script) = 0;
  // A backend without these answers that it cannot.
  virtual std::expected<WebViewBounds, std::string> bounds_impl();
  virtual double scale_factor_impl() { return 1; }
  virtual WebViewResult set_bounds_impl(const WebViewBounds& bounds);
  virtual WebViewResult focus_impl();
  virtual WebViewResult set_zoom_impl(double zoom);
  virtual WebViewResult set_background_color_impl(const Color& color);
  virtual WebViewResult toggle_inspector_impl();
  virtual void print_impl(std::function<void(WebViewResult)> done);

  // How the backend answers one relay message: main thread only, at most once.
  using MessageReply = std::function<void(bool ok, const std::string& json)>;

  // For the backend, main thread. Call notify_created() once the view can run scripts.
  void notify_created();
  // A relay posted `message`; `reply` answers it (core calls it once, on the main thread).
  void notify_message(std::string message, MessageReply reply);
  // A new document was committed in the main frame.
  void notify_main_frame_document();
  // The view is gone.
  void notify_destroyed();
  bool destroyed() const { return destroyed_; }

 private:
  std::shared_ptr<PageChannel> channel_;
  bool destroyed_ = false;
};

}  // namespace shell
