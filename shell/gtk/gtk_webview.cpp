#include "shell/gtk/gtk_webview.hpp"

#include <webkit2/webkit2.h>

namespace shell {
namespace {

using WeakView = std::weak_ptr<GtkShellWebView>;

constexpr const char* label_key = "shell-webview-label";

void free_weak_view(gpointer data, GClosure*) { delete static_cast<WeakView*>(data); }

void add_script(WebKitUserContentManager* ucm, const std::string& text, WebKitUserContentInjectedFrames frames,
                const char* world) {
  WebKitUserScript* s =
      world ? webkit_user_script_new_for_world(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               world, nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                     nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

}  // namespace

const char* webview_label_of(WebKitWebView* view) {
  return view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), label_key)) : nullptr;
}

// Hands the view's protected notifications to the signal callbacks below.
struct GtkShellWebViewSignals {
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto view = static_cast<WeakView*>(data)->lock();
    if (!view) return FALSE;
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    std::string message = text ? text : "";
    g_free(text);
    webkit_script_message_reply_ref(reply);
    JSCContext* ctx = jsc_value_get_context(value);
    g_object_ref(ctx);
    // Core calls the reply once, on the main thread.
    view->notify_message(std::move(message), [reply, ctx](bool ok, const std::string& json) {
      if (ok) {
        JSCValue* v = jsc_value_new_string(ctx, json.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, json.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
    return TRUE;
  }

  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto view = static_cast<WeakView*>(data)->lock();
    if (view && event == WEBKIT_LOAD_COMMITTED) view->notify_main_frame_document();
  }
};

GtkShellWebView::GtkShellWebView(std::string label, std::string window_label, std::shared_ptr<PageChannel> channel)
    : WebView(std::move(label), std::move(window_label), std::move(channel)) {}

std::shared_ptr<GtkShellWebView> GtkShellWebView::create(WebKitWebContext* context, const WebViewSetup& setup,
                                                         const WindowPlan& plan) {
  const WindowConfig& c = plan.config;
  auto self = std::make_shared<GtkShellWebView>(c.label, c.label, setup.channel);

  // The shell's scripts and the plan's page scripts.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  for (auto script : setup.page_api_scripts)
    add_script(ucm, std::string(script), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  if (!setup.relay_script.empty())
    add_script(ucm, std::string(setup.relay_script), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, shell_script_world);
  for (const auto& script : plan.page_scripts) add_script(ucm, script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, shell_message_handler,
                                                                         shell_script_world);
  std::string signal = std::string("script-message-with-reply-received::") + shell_message_handler;
  g_signal_connect_data(ucm, signal.c_str(), G_CALLBACK(GtkShellWebViewSignals::on_message), new WeakView(self),
                        free_weak_view, GConnectFlags(0));

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  self->view_ = view;
  g_object_set_data_full(G_OBJECT(view), label_key, g_strdup(self->label.c_str()), g_free);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !c.javascriptDisabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, false);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, setup.console_to_stdout);
  if (c.userAgent) webkit_settings_set_user_agent(settings, c.userAgent->c_str());
  if (c.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (c.backgroundColor) {
    GdkRGBA rgba{c.backgroundColor->r / 255.0, c.backgroundColor->g / 255.0, c.backgroundColor->b / 255.0,
                 c.backgroundColor->a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
  }
  g_signal_connect_data(view, "load-changed", G_CALLBACK(GtkShellWebViewSignals::on_load), new WeakView(self),
                        free_weak_view, GConnectFlags(0));
  self->notify_created();
  return self;
}

void GtkShellWebView::load(const std::string& address) {
  if (view_) webkit_web_view_load_uri(view_, address.c_str());
}

void GtkShellWebView::widget_destroyed() {
  view_ = nullptr;
  notify_destroyed();
}

void GtkShellWebView::run_shell_script_impl(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), shell_script_world, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace shell
