#pragma once
// A WebKitGTK web view with the shell's scripts and its relay's message handler.

#include "shell/core/platform/webview.hpp"
#include "shell/core/platform/windows.hpp"

#include <memory>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace shell {

// The label of the shell's web view `view`; null for a view that the shell did not make.
const char* webview_label_of(WebKitWebView* view);

class GtkShellWebView final : public WebView {
 public:
  // The web view of the window that `plan` describes, with the plan's page scripts and settings;
  // it loads nothing yet.
  static std::shared_ptr<GtkShellWebView> create(WebKitWebContext* context, const WebViewSetup& setup,
                                                 const WindowPlan& plan);
  // A further web view for the window labelled `window_label`, without the plan's page scripts.
  static std::shared_ptr<GtkShellWebView> create_in(WebKitWebContext* context, const WebViewSetup& setup,
                                                    const std::string& label, const std::string& window_label);
  GtkShellWebView(std::string label, std::string window_label, std::shared_ptr<PageChannel> channel);

  WebKitWebView* widget() const { return view_; }
  void load(const std::string& address);
  // The window that holds the view is being destroyed.
  void widget_destroyed();

 protected:
  void run_shell_script_impl(const std::string& script) override;
  std::expected<WebViewBounds, std::string> bounds_impl() override;
  double scale_factor_impl() override;
  WebViewResult set_bounds_impl(const WebViewBounds& bounds) override;
  WebViewResult focus_impl() override;
  WebViewResult set_zoom_impl(double zoom) override;
  WebViewResult set_background_color_impl(const Color& color) override;
  WebViewResult toggle_inspector_impl() override;
  void print_impl(std::function<void(WebViewResult)> done) override;

 private:
  friend struct GtkShellWebViewSignals;
  static std::shared_ptr<GtkShellWebView> make(WebKitWebContext* context, const WebViewSetup& setup,
                                               const WindowConfig& config, const std::string& window_label,
                                               const std::vector<std::string>& page_scripts);
  WebKitWebView* view_ = nullptr;  // null once destroyed
  bool inspector_open_ = false;
};

// The place of a further web view within its window's content, in logical pixels, kept on its
// widget for the container that lays it out; null for the web view that fills the window.
const WebViewBounds* placed_bounds(GtkWidget* widget);
void place_widget(GtkWidget* widget, const WebViewBounds& logical);

}  // namespace shell
