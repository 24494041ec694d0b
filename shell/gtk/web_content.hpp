#pragma once
// What every web view of the application shares: the web context with the application content
// scheme, the page-command bridge with its built-in page services, and the event broadcaster.

#include "shell/core/app.hpp"
#include "shell/gtk/gtk_windows.hpp"
#include "shell/gtk/shell.hpp"

#include <functional>
#include <memory>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

class WebContent {
 public:
  WebContent(AppHandle app, CommandDispatcher dispatcher);
  ~WebContent();
  WebContent(const WebContent&) = delete;
  WebContent& operator=(const WebContent&) = delete;

  WebKitWebContext* web_context() const;
  std::shared_ptr<EventBroadcaster> events() const;
  // What each web view needs from the bridge; `last_window_closed` runs when no window is left.
  WebViewSetup webview_setup(std::function<void()> last_window_closed);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
