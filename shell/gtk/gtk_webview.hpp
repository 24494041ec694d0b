#pragma once
// A WebKitGTK web view with the shell's scripts and its relay's message handler.

#include "shell/core/webview.hpp"
#include "shell/core/windows.hpp"

#include <memory>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// The label of the shell's web view `view`; null for a view that the shell did not make.
const char* webview_label_of(WebKitWebView* view);

class GtkShellWebView final : public WebView {
 public:
  // The web view of the window that `plan` describes, with the plan's page scripts and settings;
  // it loads nothing yet.
  static std::shared_ptr<GtkShellWebView> create(WebKitWebContext* context, const WebViewSetup& setup,
                                                 const WindowPlan& plan);
  GtkShellWebView(std::string label, std::string window_label, std::shared_ptr<PageChannel> channel);

  WebKitWebView* widget() const { return view_; }
  void load(const std::string& address);
  // The window that holds the view is being destroyed.
  void widget_destroyed();

 protected:
  void run_shell_script_impl(const std::string& script) override;

 private:
  friend struct GtkShellWebViewSignals;
  WebKitWebView* view_ = nullptr;  // null once destroyed
};

}  // namespace shell
