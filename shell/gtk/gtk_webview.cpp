/*
 * Builds and drives the shell's WebKitGTK web views. make first creates a user content manager
 * with the shell's scripts and a message handler that answers with a reply, then the WebKitWebView
 * with its settings and signal handlers. Each handler that needs the view gets a heap-allocated
 * WeakView, freed when its connection goes, so a signal that arrives after the GtkShellWebView is
 * gone does nothing. Further web views keep their place as logical-pixel bounds in object data on
 * the widget, which bounds_impl and set_bounds_impl convert with the widget's scale factor.
 * Printing uses a non-modal print dialog, and the call is answered when that dialog is destroyed.
 */
#include "shell/gtk/gtk_webview.hpp"

#include "shell/core/calls/page_call.hpp"
#include "shell/core/platform/schemes.hpp"

#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace shell {
namespace {

using WeakView = std::weak_ptr<GtkShellWebView>;

// The object-data keys: the label on each WebKitWebView made here, and the bounds on each widget
// placed by hand. Setter and getter must use the same key.
constexpr const char* label_key = "shell-webview-label";
constexpr const char* bounds_key = "shell-webview-bounds";

// Clamped to at least 1, so a factor reported as 0 or less gives 1 and the divisions in
// set_bounds_impl never divide by zero.
int scale_of(GtkWidget* w) { return std::max(1, gtk_widget_get_scale_factor(w)); }

// The print dialog of one call: answered once, when the dialog closes.
struct PrintRequest {
  // Weak, so an open dialog does not keep the view alive; on_print_response checks it before
  // printing.
  std::weak_ptr<GtkShellWebView> view;
  std::function<void(WebViewResult)> done;
};

// The destroy notify of every connection whose data is a heap WeakView: GLib runs it when the
// handler goes, freeing the copy made at connect time.
void free_weak_view(gpointer data, GClosure*) { delete static_cast<WeakView*>(data); }

// Every script is injected at document start. A null world means the page's main world; a name
// means that isolated world.
void add_script(WebKitUserContentManager* ucm, const std::string& text, WebKitUserContentInjectedFrames frames,
                const char* world) {
  WebKitUserScript* s =
      world ? webkit_user_script_new_for_world(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               world, nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                     nullptr);
  // The manager takes its own reference, so the local one is dropped right after.
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

// The engine makes every document of a local scheme an origin of its own unless file access from
// file addresses is allowed, and then even the document's own blob: addresses are another
// origin's: no Blob could be read. The application's own content (app and asset pages) is let
// read them; every other document, a file page of the user's among them, keeps that separation,
// and remote pages are not local, so the setting never touches them. The engine reads it as each
// document is made, after the navigation that makes it is decided here.
gboolean allow_own_content_blobs(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  // Only navigation decisions matter here; new-window and response decisions return FALSE
  // untouched.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // An address without a scheme gives null, and then `own` is false.
  const char* scheme = g_uri_peek_scheme(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  const bool own = scheme && (std::strcmp(scheme, app_content_scheme) == 0 || std::strcmp(scheme, asset_scheme) == 0);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The setting is written only when it differs, so a run of navigations within the same kind of
  // content leaves the settings object alone.
  if (bool(webkit_settings_get_allow_file_access_from_file_urls(settings)) != own)
    webkit_settings_set_allow_file_access_from_file_urls(settings, own);
  return FALSE;  // the engine's own decision follows
}

}  // namespace

// Null unless place_widget has run on the widget. The window's own web view never gets bounds, and
// that is how bounds_impl and the overlay's child-position handler tell it apart.
const WebViewBounds* placed_bounds(GtkWidget* widget) {
  return static_cast<const WebViewBounds*>(g_object_get_data(G_OBJECT(widget), bounds_key));
}

void place_widget(GtkWidget* widget, const WebViewBounds& logical) {
  // Replaces any earlier bounds: g_object_set_data_full runs the old value's destroy notify, which
  // frees it.
  g_object_set_data_full(G_OBJECT(widget), bounds_key, new WebViewBounds(logical),
                         [](gpointer p) { delete static_cast<WebViewBounds*>(p); });
}

const char* webview_label_of(WebKitWebView* view) {
  // Null for a null view, or for a view without the label data that make sets.
  return view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), label_key)) : nullptr;
}

// Hands the view's protected notifications to the signal callbacks below.
struct GtkShellWebViewSignals {
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    // With the view gone, nothing is replied and FALSE is returned.
    auto view = static_cast<WeakView*>(data)->lock();
    if (!view) return FALSE;
    // A string arrives as its text; any other value arrives as compact JSON (indent 0), so the
    // object {a: 1} becomes the text {"a":1}.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    JSCContext* ctx = jsc_value_get_context(value);
    // Core calls the reply once, on the main thread.
    auto answer = [reply, ctx](bool ok, const std::string& json) {
      if (ok) {
        // A successful answer goes back to the page as a JavaScript string holding the JSON text,
        // not as a parsed value.
        JSCValue* v = jsc_value_new_string(ctx, json.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, json.c_str());
      }
      // Each call of answer drops one reference of the reply and one of the context, balancing the
      // two taken below.
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    // Both are referenced before notify_message so that they outlive this handler until answer
    // runs, which may be later.
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    try {
      std::string message = text ? text : "";
      // std::exchange nulls `text`, so the catch block's g_free cannot free it a second time if
      // notify_message throws.
      g_free(std::exchange(text, nullptr));
      view->notify_message(std::move(message), answer);
    } catch (...) {
      // No memory for the message's text: it is refused, and nothing leaves for the loop.
      g_free(text);
      answer(false, std::string("invalid message from the page: ") + out_of_memory_text);
    }
    return TRUE;
  }

  // The inspector opens only when a page asks for it: the context menu offers no way in.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // A copy, because removing items from the menu while walking its own list would change the
    // list under the loop.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i; i = i->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
      if (webkit_context_menu_item_get_stock_action(item) == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
        webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // FALSE lets the engine show the menu without the inspect item.
    return FALSE;
  }

  // The inspector keeps a window of its own, so that the page keeps its place.
  static gboolean on_inspector_attach(WebKitWebInspector*, gpointer) { return TRUE; }

  static void on_inspector_closed(WebKitWebInspector*, gpointer data) {
    // Keeps inspector_open_ in step when the user closes the inspector, so that the next toggle
    // shows it again rather than closing it.
    if (auto view = static_cast<WeakView*>(data)->lock()) view->inspector_open_ = false;
  }

  static void on_print_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<PrintRequest*>(data);
    auto view = request->view.lock();
    // Printing starts only on OK, with the view alive and its widget not destroyed; any other
    // response just closes the dialog.
    if (response == GTK_RESPONSE_OK && view && view->view_) {
      WebKitPrintOperation* op = webkit_print_operation_new(view->view_);
      // The settings come back as a new reference, hence the unref; the page setup is not owned
      // here.
      GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(GTK_PRINT_UNIX_DIALOG(dialog));
      webkit_print_operation_set_print_settings(op, settings);
      g_object_unref(settings);
      webkit_print_operation_set_page_setup(op, gtk_print_unix_dialog_get_page_setup(GTK_PRINT_UNIX_DIALOG(dialog)));
      // The operation lives until the engine has finished printing.
      g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer) { g_object_unref(o); }),
                       nullptr);
      webkit_print_operation_print(op);
    }
    // Destroying the dialog emits "destroy", whose handler answers the call. The call is therefore
    // answered once printing has started, not once it has ended.
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  // However the dialog goes (answered, or with its window), the call is answered then.
  static void on_print_dialog_gone(GtkWidget*, gpointer data) {
    auto* request = static_cast<PrintRequest*>(data);
    // done is moved out before the request is freed, and then run. The answer is success whatever
    // the response, cancel included.
    auto done = std::move(request->done);
    delete request;
    if (done) done({});
  }

  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto view = static_cast<WeakView*>(data)->lock();
    // Only the committed stage is reported: from then on the new main-frame document exists. The
    // other load stages are ignored.
    if (view && event == WEBKIT_LOAD_COMMITTED) view->notify_main_frame_document();
  }
};

GtkShellWebView::GtkShellWebView(std::string label, std::string window_label, std::shared_ptr<PageChannel> channel)
    : WebView(std::move(label), std::move(window_label), std::move(channel)) {}

std::shared_ptr<GtkShellWebView> GtkShellWebView::create(WebKitWebContext* context, const WebViewSetup& setup,
                                                         const WindowPlan& plan) {
  // The window's own view: its label is also its window label, and it gets the plan's page
  // scripts.
  return make(context, setup, plan.config, plan.config.label, plan.page_scripts);
}

std::shared_ptr<GtkShellWebView> GtkShellWebView::create_in(WebKitWebContext* context, const WebViewSetup& setup,
                                                            const std::string& label, const std::string& window_label) {
  // A default config with only the label: JavaScript on, no user agent, no background colour.
  WindowConfig config;
  config.label = label;
  return make(context, setup, config, window_label, {});
}

std::shared_ptr<GtkShellWebView> GtkShellWebView::make(WebKitWebContext* context, const WebViewSetup& setup,
                                                       const WindowConfig& c, const std::string& window_label,
                                                       const std::vector<std::string>& page_scripts) {
  // self exists before any signal is connected, so each connection can hold a WeakView of it.
  auto self = std::make_shared<GtkShellWebView>(c.label, window_label, setup.channel);

  // The shell's scripts and the plan's page scripts.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  for (auto script : setup.page_api_scripts)
    add_script(ucm, std::string(script), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  // The labels script is added only alongside the page API scripts, in every frame.
  if (!setup.page_api_scripts.empty())
    add_script(ucm, self->page_labels_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  // The relay shares shell_script_world with the message handler registered below.
  if (!setup.relay_script.empty())
    add_script(ucm, std::string(setup.relay_script), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, shell_script_world);
  // The plan's page scripts run in the top frame only.
  for (const auto& script : page_scripts) add_script(ucm, script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, shell_message_handler,
                                                                         shell_script_world);
  // The detailed signal name means that only messages for this handler reach on_message.
  std::string signal = std::string("script-message-with-reply-received::") + shell_message_handler;
  g_signal_connect_data(ucm, signal.c_str(), G_CALLBACK(GtkShellWebViewSignals::on_message), new WeakView(self),
                        free_weak_view, GConnectFlags(0));

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  // The view holds the manager through its property, so the creation reference is dropped.
  g_object_unref(ucm);
  self->view_ = view;
  // The view owns a copy of the label, freed with g_free when the view is finalized;
  // webview_label_of reads it.
  g_object_set_data_full(G_OBJECT(view), label_key, g_strdup(self->label.c_str()), g_free);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !c.javascriptDisabled);
  // Scripts cannot open windows without a user action.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, false);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, setup.console_to_stdout);
  if (c.userAgent) webkit_settings_set_user_agent(settings, c.userAgent->c_str());
  // The inspector needs the developer extras; pages open it through the web view service only.
  webkit_settings_set_enable_developer_extras(settings, true);
  g_signal_connect(view, "context-menu", G_CALLBACK(GtkShellWebViewSignals::on_context_menu), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(allow_own_content_blobs), nullptr);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  g_signal_connect(inspector, "attach", G_CALLBACK(GtkShellWebViewSignals::on_inspector_attach), nullptr);
  g_signal_connect_data(inspector, "closed", G_CALLBACK(GtkShellWebViewSignals::on_inspector_closed),
                        new WeakView(self), free_weak_view, GConnectFlags(0));
  // Transparency wins over backgroundColor. Components go from 0–255 to 0–1: for example r = 255
  // gives 1.0 and a = 128 gives about 0.502.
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
  // Reported only once every setting and handler is in place.
  self->notify_created();
  return self;
}

void GtkShellWebView::load(const std::string& address) {
  // Does nothing once widget_destroyed has nulled view_.
  if (view_) webkit_web_view_load_uri(view_, address.c_str());
}

std::expected<WebViewBounds, std::string> GtkShellWebView::bounds_impl() {
  GtkWidget* w = GTK_WIDGET(view_);
  const int s = scale_of(w);
  // A placed view reports its stored logical bounds times the scale: {10, 20, 300, 200} at scale 2
  // gives {20, 40, 600, 400}.
  if (const WebViewBounds* placed = placed_bounds(w))
    return WebViewBounds{placed->x * s, placed->y * s, placed->width * s, placed->height * s};
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  // The window's own view is at 0,0 with its allocation; a negative width or height is clamped to
  // 0.
  return WebViewBounds{0, 0, std::uint32_t(std::max(0, a.width) * s), std::uint32_t(std::max(0, a.height) * s)};
}

double GtkShellWebView::scale_factor_impl() { return scale_of(GTK_WIDGET(view_)); }

WebViewResult GtkShellWebView::set_bounds_impl(const WebViewBounds& b) {
  GtkWidget* w = GTK_WIDGET(view_);
  auto* placed = static_cast<WebViewBounds*>(g_object_get_data(G_OBJECT(w), bounds_key));
  // Only views placed by hand can move; the window's own view always fills the overlay.
  if (!placed) return std::unexpected("the web view \"" + label + "\" is not placed by hand");
  const int s = scale_of(w);
  *placed = WebViewBounds{b.x / s, b.y / s, std::max<std::uint32_t>(1, b.width / s),
                          std::max<std::uint32_t>(1, b.height / s)};
  // The overlay then asks for the child's position again and reads the new bounds.
  gtk_widget_queue_resize(w);
  return {};
}

WebViewResult GtkShellWebView::focus_impl() {
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

WebViewResult GtkShellWebView::set_zoom_impl(double zoom) {
  webkit_web_view_set_zoom_level(view_, zoom);
  return {};
}

WebViewResult GtkShellWebView::set_background_color_impl(const Color& c) {
  // Components are scaled to 0–1 the same way as in make.
  GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(view_, &rgba);
  return {};
}

WebViewResult GtkShellWebView::toggle_inspector_impl() {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  // Goes by the view's own flag, set before the call; on_inspector_closed clears it when the user
  // closes the inspector.
  if (inspector_open_) {
    inspector_open_ = false;
    webkit_web_inspector_close(inspector);
  } else {
    inspector_open_ = true;
    webkit_web_inspector_show(inspector);
  }
  return {};
}

void GtkShellWebView::print_impl(std::function<void(WebViewResult)> done) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view_));
  // The parent is the toplevel only when it is a window; a view that is not yet in a window gives
  // a dialog without a parent.
  GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr);
  gtk_print_unix_dialog_set_manual_capabilities(
      GTK_PRINT_UNIX_DIALOG(dialog),
      GtkPrintCapabilities(GTK_PRINT_CAPABILITY_GENERATE_PDF | GTK_PRINT_CAPABILITY_COPIES |
                           GTK_PRINT_CAPABILITY_PAGE_SET));
  // Not modal and without a loop of its own: the other windows' page calls go on being answered.
  auto* request = new PrintRequest{std::static_pointer_cast<GtkShellWebView>(shared_from_this()), std::move(done)};
  // The dialog goes with its parent, so "destroy" still answers the call if the window closes
  // first.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Both handlers share one request: on_print_response destroys the dialog, and the "destroy"
  // handler then frees the request, so the request is never used after that.
  g_signal_connect(dialog, "response", G_CALLBACK(GtkShellWebViewSignals::on_print_response), request);
  g_signal_connect(dialog, "destroy", G_CALLBACK(GtkShellWebViewSignals::on_print_dialog_gone), request);
  gtk_widget_show(dialog);
}

void GtkShellWebView::widget_destroyed() {
  // Nulled before notify_destroyed, so that anything it triggers finds no widget.
  view_ = nullptr;
  notify_destroyed();
}

void GtkShellWebView::run_shell_script_impl(const std::string& script) {
  if (!view_) return;
  // Runs in the shell's world with no cancellable and no callback; the result is discarded.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), shell_script_world, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace shell
