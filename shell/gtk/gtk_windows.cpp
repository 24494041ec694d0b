#include "shell/gtk/gtk_windows.hpp"

#include "shell/core/fatal.hpp"
#include "shell/core/main_queue.hpp"
#include "shell/gtk/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

namespace shell {

namespace {

constexpr const char* loop_gone = "the event loop no longer takes messages";

// Runs `op` on the main thread: at once when called there, else as a message in order.
OpResult on_main(std::function<void()> op) {
  if (on_main_thread()) {
    op();
    return {};
  }
  if (!post_to_main(std::move(op))) return std::unexpected(std::string(loop_gone));
  return {};
}

// Runs a query on the main thread and waits for its answer.
std::expected<bool, std::string> ask_main(std::function<bool()> query) {
  if (on_main_thread()) return query();
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  // Only the message holds the promise, so that dropping the message breaks it.
  if (!post_to_main([promise = std::move(promise), query = std::move(query)] { promise->set_value(query()); }))
    return std::unexpected(std::string(loop_gone));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The loop ended with the query still queued: it was dropped unanswered.
    return std::unexpected(std::string(loop_gone));
  }
}

int scale_of(GtkWidget* w) { return std::max(1, gtk_widget_get_scale_factor(w)); }

struct FrameExtents {
  long left = 0, right = 0, top = 0, bottom = 0;
};

// The frame that the window manager will put around a window that is not shown yet, through
// _NET_REQUEST_FRAME_EXTENTS; nothing when the window manager does not offer that request or
// does not answer within 100 ms.
std::optional<FrameExtents> requested_frame_extents(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(gw);
  GdkScreen* screen = gdk_window_get_screen(gw);
  if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
    return std::nullopt;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  ::Window xid = GDK_WINDOW_XID(gw);
  Atom request = gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
  Atom extents = gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS");
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = request;
  event.xclient.format = 32;
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  for (int attempt = 0; attempt < 50; ++attempt) {
    XSync(x, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, xid, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      std::optional<FrameExtents> found;
      if (type == XA_CARDINAL && format == 32 && count == 4) {
        const long* v = reinterpret_cast<const long*>(data);
        found = FrameExtents{v[0], v[1], v[2], v[3]};
      }
      XFree(data);
      if (found) return found;
    }
    g_usleep(2000);
  }
#else
  (void)widget;
#endif
  return std::nullopt;
}

}  // namespace

bool is_valid_window_label(std::string_view label) {
  if (label.empty()) return false;
  return std::all_of(label.begin(), label.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

struct GtkShellWindow : Window {
  GtkWidget* gtk = nullptr;       // the GtkWindow; null once destroyed
  WebKitWebView* view = nullptr;
  std::string webview_label;
  GdkWindowState state = GdkWindowState(0);
  bool have_geometry = false;
  int last_x = 0, last_y = 0, last_w = 0, last_h = 0;
  bool check_pending = false;
  std::vector<WindowEventHandler> handlers;
};

struct GtkWindowManager::Impl {
  WebKitWebContext* context = nullptr;
  MenuBarRef menu_bar;
  WebViewSetup setup;
  // Changed on the main thread only; read from any thread (find_window, list_windows).
  std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows;  // by label
  std::vector<std::string> order;  // labels in creation order

  GtkShellWindow* live(const WindowRef& w) {
    auto* sw = dynamic_cast<GtkShellWindow*>(w.get());
    return sw && sw->gtk ? sw : nullptr;
  }

  void dispatch(GtkShellWindow* w, const WindowEvent& event) {
    // Handlers may register further handlers; iterate over a copy.
    auto handlers = w->handlers;
    for (auto& h : handlers) {
      try {
        h(event);
      } catch (const FatalStop& stop) {
        // A fatal stop inside a window notification stops the loop and ends the process,
        // skipping the exit work.
        std::fprintf(stderr, "%s\n", stop.message.c_str());
        std::fflush(stderr);
        std::_Exit(101);
      }
    }
  }

  // Compares the window's geometry with what was last reported and reports the changes: a
  // size-changed notification when the inner size changed (or the maximized or full-screen
  // state did), a position-changed one only when the corner moved.
  void check_geometry(GtkShellWindow* w, bool state_changed) {
    w->check_pending = false;
    if (!w->gtk || !gtk_widget_get_realized(w->gtk)) return;
    int s = scale_of(w->gtk);
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(w->gtk), &width, &height);
    gtk_window_get_position(GTK_WINDOW(w->gtk), &x, &y);
    bool resized = !w->have_geometry || width != w->last_w || height != w->last_h;
    bool moved = !w->have_geometry || x != w->last_x || y != w->last_y;
    w->have_geometry = true;
    w->last_w = width;
    w->last_h = height;
    w->last_x = x;
    w->last_y = y;
    if (resized || state_changed) {
      WindowEvent e{WindowEvent::Kind::Resized};
      e.width = static_cast<std::uint32_t>(width * s);
      e.height = static_cast<std::uint32_t>(height * s);
      dispatch(w, e);
    }
    if (moved && w->gtk) {
      WindowEvent e{WindowEvent::Kind::Moved};
      e.x = x * s;
      e.y = y * s;
      dispatch(w, e);
    }
  }

  void queue_geometry_check(const std::shared_ptr<GtkShellWindow>& w, bool state_changed) {
    if (w->check_pending && !state_changed) return;
    w->check_pending = true;
    std::weak_ptr<GtkShellWindow> weak = w;
    post_to_main([this, weak, state_changed] {
      if (auto sw = weak.lock()) check_geometry(sw.get(), state_changed);
    });
  }

  void queue_event(const std::shared_ptr<GtkShellWindow>& w, WindowEvent event) {
    std::weak_ptr<GtkShellWindow> weak = w;
    post_to_main([this, weak, event] {
      if (auto sw = weak.lock()) dispatch(sw.get(), event);
    });
  }

  GtkWidget* build_menu_bar(GtkShellWindow* w, GtkAccelGroup* accel);
  void forget(GtkShellWindow* w);
};

namespace {

struct SignalData {
  GtkWindowManager::Impl* impl;
  std::weak_ptr<GtkShellWindow> window;
};

std::shared_ptr<GtkShellWindow> window_of(gpointer data) {
  return static_cast<SignalData*>(data)->window.lock();
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  if (auto w = window_of(data)) sd->impl->queue_geometry_check(w, false);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  auto w = window_of(data);
  if (!w) return FALSE;
  w->state = event->new_window_state;
  constexpr auto size_states = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
  if (event->changed_mask & size_states) sd->impl->queue_geometry_check(w, true);
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  if (auto w = window_of(data)) sd->impl->queue_event(w, WindowEvent{WindowEvent::Kind::CloseRequested});
  return FALSE;  // the window closes
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  if (auto w = window_of(data)) {
    WindowEvent e{WindowEvent::Kind::Focused};
    e.focused = event->in != 0;
    sd->impl->queue_event(w, e);
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  if (auto w = window_of(data)) {
    w->gtk = nullptr;
    w->view = nullptr;
    WindowEvent e{WindowEvent::Kind::Destroyed};
    sd->impl->dispatch(w.get(), e);
    // Handlers may hold handles of this window: let both go.
    w->handlers.clear();
    sd->impl->forget(w.get());
  }
}

void free_signal_data(gpointer data, GClosure*) { delete static_cast<SignalData*>(data); }

const char* editing_command(EditItemKind kind) {
  static const char* const names[] = {WEBKIT_EDITING_COMMAND_UNDO, WEBKIT_EDITING_COMMAND_REDO,
                                WEBKIT_EDITING_COMMAND_CUT,  WEBKIT_EDITING_COMMAND_COPY,
                                WEBKIT_EDITING_COMMAND_PASTE, WEBKIT_EDITING_COMMAND_SELECT_ALL};
  return names[static_cast<int>(kind)];
}

struct MenuActionData {
  std::weak_ptr<GtkShellWindow> window;
  EditItemKind kind;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<MenuActionData*>(data);
  auto w = d->window.lock();
  if (!w || !w->gtk) return;
  // The action goes to the widget with keyboard focus: the web view's editing command when the
  // web view has it, the focused entry's own clipboard action otherwise.
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w->gtk));
  if (w->view && (!focus || focus == GTK_WIDGET(w->view))) {
    webkit_web_view_execute_editing_command(w->view, editing_command(d->kind));
    return;
  }
  if (focus && GTK_IS_EDITABLE(focus)) {
    auto* e = GTK_EDITABLE(focus);
    switch (d->kind) {
      case EditItemKind::Cut: gtk_editable_cut_clipboard(e); break;
      case EditItemKind::Copy: gtk_editable_copy_clipboard(e); break;
      case EditItemKind::Paste: gtk_editable_paste_clipboard(e); break;
      case EditItemKind::SelectAll: gtk_editable_select_region(e, 0, -1); break;
      default: break;
    }
  }
}

void free_menu_action(gpointer data, GClosure*) { delete static_cast<MenuActionData*>(data); }

}  // namespace

GtkWidget* GtkWindowManager::Impl::build_menu_bar(GtkShellWindow* w, GtkAccelGroup* accel) {
  if (!menu_bar) return nullptr;
  GtkWidget* bar = gtk_menu_bar_new();
  std::shared_ptr<GtkShellWindow> self;
  {
    std::lock_guard lock(windows_mutex);
    self = windows.at(w->label);
  }
  for (const auto& sub : menu_bar->entries) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(gtk_mnemonic_title(sub->title).c_str());
    gtk_widget_set_sensitive(top, sub->enabled);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const auto& item : sub->items) {
      GtkWidget* mi = gtk_menu_item_new_with_mnemonic(gtk_mnemonic_title(item->title).c_str());
      gtk_widget_set_sensitive(mi, item->enabled);
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(item->accelerator.c_str(), &key, &mods);
      if (key) gtk_widget_add_accelerator(mi, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      g_signal_connect_data(mi, "activate", G_CALLBACK(on_menu_activate),
                            new MenuActionData{self, item->kind}, free_menu_action, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

void GtkWindowManager::Impl::forget(GtkShellWindow* w) {
  if (setup.on_webview_destroyed) setup.on_webview_destroyed(w->webview_label);
  bool none_left;
  {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(w->label);
    if (it != windows.end() && it->second.get() == w) windows.erase(it);
    std::erase(order, w->label);
    none_left = windows.empty();
  }
  if (none_left && setup.on_last_window_closed) setup.on_last_window_closed();
}

GtkWindowManager::GtkWindowManager(WebKitWebContext* context, MenuBarRef menu_bar, WebViewSetup setup)
    : impl_(std::make_unique<Impl>()) {
  impl_->context = context;
  impl_->menu_bar = std::move(menu_bar);
  impl_->setup = std::move(setup);
}

GtkWindowManager::~GtkWindowManager() = default;

std::string GtkWindowManager::resolve_window_url(std::string_view configured) {
  // An absolute address keeps its scheme (http and https from the network, any other scheme
  // one of the shell's); anything else is a path within the application's own content.
  auto colon = configured.find(':');
  bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                    std::isalpha(static_cast<unsigned char>(configured[0])) &&
                    std::all_of(configured.begin(), configured.begin() + colon, [](unsigned char c) {
                      return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                    });
  if (has_scheme) return std::string(configured);
  while (!configured.empty() && configured.front() == '/') configured.remove_prefix(1);
  return std::string(app_content_scheme) + "://" + app_content_host + "/" + std::string(configured);
}

std::expected<WindowPlan, std::string> GtkWindowManager::window_from_configuration(const WindowConfig& config) {
  return WindowPlan{config, {}};
}

std::expected<WindowRef, std::string> GtkWindowManager::build_window(WindowPlan plan) {
  const WindowConfig& c = plan.config;
  if (!is_valid_window_label(c.label))
    return std::unexpected("window labels may hold only letters, digits, \"-\", \"/\", \":\" and \"_\"; \"" +
                           c.label + "\" does not");
  auto w = std::make_shared<GtkShellWindow>();
  w->label = c.label;
  w->webview_label = c.label;
  w->manager = this;
  {
    std::lock_guard lock(impl_->windows_mutex);
    if (impl_->windows.contains(c.label))
      return std::unexpected("a window labelled \"" + c.label + "\" already exists");
    impl_->windows.emplace(c.label, w);
    impl_->order.push_back(c.label);
  }

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->gtk = win;
  gtk_window_set_title(GTK_WINDOW(win), c.hiddenTitle ? "" : c.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(win), c.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), c.decorations);
  gtk_window_set_deletable(GTK_WINDOW(win), c.closable);
  gtk_window_set_keep_above(GTK_WINDOW(win), c.alwaysOnTop);
  gtk_window_set_keep_below(GTK_WINDOW(win), c.alwaysOnBottom);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), c.skipTaskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(win), true);
  if (!c.minimizable || !c.maximizable) {
    gtk_window_set_type_hint(GTK_WINDOW(win), c.minimizable ? GDK_WINDOW_TYPE_HINT_NORMAL
                                                            : GDK_WINDOW_TYPE_HINT_DIALOG);
  }

  // The requested size, brought within the limits dimension by dimension; the limits bound the
  // client area as its least and greatest size.
  double width = c.width, height = c.height;
  if (c.minWidth) width = std::max(width, *c.minWidth);
  if (c.maxWidth) width = std::min(width, *c.maxWidth);
  if (c.minHeight) height = std::max(height, *c.minHeight);
  if (c.maxHeight) height = std::min(height, *c.maxHeight);
  GdkGeometry geometry{};
  int hints = 0;
  if (c.minWidth || c.minHeight) {
    geometry.min_width = c.minWidth ? int(std::lround(*c.minWidth)) : 0;
    geometry.min_height = c.minHeight ? int(std::lround(*c.minHeight)) : 0;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (c.maxWidth || c.maxHeight) {
    geometry.max_width = c.maxWidth ? int(std::lround(*c.maxWidth)) : G_MAXINT;
    geometry.max_height = c.maxHeight ? int(std::lround(*c.maxHeight)) : G_MAXINT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GdkWindowHints(hints));
  gtk_window_set_default_size(GTK_WINDOW(win), int(std::lround(width)), int(std::lround(height)));
  if (c.x && c.y) {
    gtk_window_move(GTK_WINDOW(win), int(std::lround(*c.x)), int(std::lround(*c.y)));
  } else {
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  }

  // The web view with the shell's scripts and the plan's page scripts.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  for (auto script : impl_->setup.page_api_scripts) {
    std::string text(script);
    WebKitUserScript* s = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  if (!impl_->setup.relay_script.empty()) {
    std::string text(impl_->setup.relay_script);
    WebKitUserScript* s =
        webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, script_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  for (const auto& script : plan.page_scripts) {
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, message_handler, script_world);

  struct MessageData {
    Impl* impl;
    std::weak_ptr<GtkShellWindow> window;
  };
  auto on_message = +[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) -> gboolean {
    auto* md = static_cast<MessageData*>(data);
    auto w = md->window.lock();
    if (!w || !md->impl->setup.on_message) return FALSE;
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    std::string message = text ? text : "";
    g_free(text);
    webkit_script_message_reply_ref(reply);
    JSCContext* ctx = jsc_value_get_context(value);
    g_object_ref(ctx);
    // One answer per message; from any thread, delivered on the main thread.
    auto state = std::make_shared<std::pair<WebKitScriptMessageReply*, JSCContext*>>(reply, ctx);
    Responder respond = [state](bool ok, std::string json) {
      auto deliver = [state, ok, json = std::move(json)] {
        auto [r, c] = *state;
        if (!r) return;
        if (ok) {
          JSCValue* v = jsc_value_new_string(c, json.c_str());
          webkit_script_message_reply_return_value(r, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(r, json.c_str());
        }
        webkit_script_message_reply_unref(r);
        g_object_unref(c);
        state->first = nullptr;
      };
      if (on_main_thread()) deliver();
      else post_to_main(std::move(deliver));
    };
    MessageOrigin origin{w->label, w->webview_label};
    md->impl->setup.on_message(origin, std::move(message), std::move(respond));
    return TRUE;
  };
  std::string signal = std::string("script-message-with-reply-received::") + message_handler;
  g_signal_connect_data(ucm, signal.c_str(), G_CALLBACK(on_message), new MessageData{impl_.get(), w},
                        +[](gpointer d, GClosure*) { delete static_cast<MessageData*>(d); }, GConnectFlags(0));

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  w->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !c.javascriptDisabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, false);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, impl_->setup.console_to_stdout);
  if (c.userAgent) webkit_settings_set_user_agent(settings, c.userAgent->c_str());
  if (c.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (c.backgroundColor) {
    GdkRGBA rgba{c.backgroundColor->r / 255.0, c.backgroundColor->g / 255.0, c.backgroundColor->b / 255.0,
                 c.backgroundColor->a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
  }

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(win), accel);
  g_object_unref(accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (GtkWidget* bar = impl_->build_menu_bar(w.get(), accel)) gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  gtk_widget_show_all(box);

  auto connect = [&](const char* name, GCallback cb) {
    g_signal_connect_data(win, name, cb, new SignalData{impl_.get(), w}, free_signal_data, GConnectFlags(0));
  };
  connect("configure-event", G_CALLBACK(on_configure));
  connect("window-state-event", G_CALLBACK(on_window_state));
  connect("delete-event", G_CALLBACK(on_delete));
  connect("focus-in-event", G_CALLBACK(on_focus_change));
  connect("focus-out-event", G_CALLBACK(on_focus_change));
  connect("destroy", G_CALLBACK(on_destroy));

  if (impl_->setup.on_webview_created) {
    std::weak_ptr<GtkShellWindow> weak = w;
    impl_->setup.on_webview_created(w->webview_label, [weak](std::string script) {
      auto run = [weak, script = std::move(script)] {
        auto sw = weak.lock();
        if (!sw || !sw->view) return;
        webkit_web_view_evaluate_javascript(sw->view, script.c_str(), gssize(script.size()), script_world,
                                            nullptr, nullptr, nullptr, nullptr);
      };
      if (on_main_thread()) run();
      else post_to_main(std::move(run));
    });
  }

  if (impl_->setup.on_main_frame_document) {
    auto on_load = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
      auto* sd = static_cast<SignalData*>(data);
      auto w = sd->window.lock();
      if (w && event == WEBKIT_LOAD_COMMITTED) sd->impl->setup.on_main_frame_document(w->webview_label);
    };
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load), new SignalData{impl_.get(), w},
                          free_signal_data, GConnectFlags(0));
  }

  gtk_widget_realize(win);
  webkit_web_view_load_uri(view, resolve_window_url(c.url).c_str());
  if (c.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
  else if (c.maximized) gtk_window_maximize(GTK_WINDOW(win));
  if (c.visible) {
    gtk_widget_show(win);
    if (c.focus) gtk_window_present(GTK_WINDOW(win));
  }
  return WindowRef(w);
}

std::optional<WindowRef> GtkWindowManager::find_window(std::string_view label) {
  std::lock_guard lock(impl_->windows_mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return WindowRef(it->second);
}

std::vector<WindowRef> GtkWindowManager::list_windows() {
  std::vector<WindowRef> out;
  std::lock_guard lock(impl_->windows_mutex);
  for (const auto& label : impl_->order)
    if (auto it = impl_->windows.find(label); it != impl_->windows.end()) out.push_back(it->second);
  return out;
}

namespace {

// Runs `op` on the live window: on the main thread at once, from elsewhere as an ordered message;
// a window that no longer exists is ignored.
template <class Op>
OpResult window_op(GtkWindowManager::Impl* impl, const WindowRef& w, Op op) {
  std::weak_ptr<Window> weak = w;
  return on_main([impl, weak, op = std::move(op)] {
    auto locked = weak.lock();
    if (GtkShellWindow* sw = locked ? impl->live(locked) : nullptr) op(sw, GTK_WINDOW(sw->gtk));
  });
}

// Asks `query` of the live window on the main thread; false for a window that no longer exists.
template <class Query>
std::expected<bool, std::string> window_query(GtkWindowManager::Impl* impl, const WindowRef& w, Query query) {
  std::weak_ptr<Window> weak = w;
  return ask_main([impl, weak, query = std::move(query)] {
    auto locked = weak.lock();
    GtkShellWindow* sw = locked ? impl->live(locked) : nullptr;
    return sw && query(sw);
  });
}

}  // namespace

OpResult GtkWindowManager::center_window(const WindowRef& w) {
  return window_op(impl_.get(), w, [](GtkShellWindow* sw, GtkWindow* win) {
    GdkDisplay* display = gtk_widget_get_display(sw->gtk);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gw = gtk_widget_get_window(sw->gtk); gw && gtk_widget_get_mapped(sw->gtk))
      monitor = gdk_display_get_monitor_at_window(display, gw);
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    // The frame that the window manager adds: known once the window is shown, asked of the
    // window manager before that, so that the whole window is centred and not its client area.
    int frame_w = 0, frame_h = 0;
    if (GdkWindow* gw = gtk_widget_get_window(sw->gtk); gw && gtk_widget_get_mapped(sw->gtk)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      frame_w = frame.width - width;
      frame_h = frame.height - height;
    } else if (auto extents = requested_frame_extents(sw->gtk)) {
      frame_w = extents->left + extents->right;
      frame_h = extents->top + extents->bottom;
    }
    gtk_window_move(win, area.x + (area.width - width - frame_w) / 2, area.y + (area.height - height - frame_h) / 2);
  });
}

OpResult GtkWindowManager::move_window(const WindowRef& w, std::int32_t x, std::int32_t y) {
  return window_op(impl_.get(), w, [x, y](GtkShellWindow* sw, GtkWindow* win) {
    int s = scale_of(sw->gtk);
    gtk_window_move(win, x / s, y / s);
  });
}

OpResult GtkWindowManager::resize_window(const WindowRef& w, std::uint32_t width, std::uint32_t height) {
  return window_op(impl_.get(), w, [width, height](GtkShellWindow* sw, GtkWindow* win) {
    int s = scale_of(sw->gtk);
    auto clamp = [](std::uint32_t v) { return int(std::min<std::uint32_t>(v, G_MAXINT)); };
    gtk_window_resize(win, std::max(1, clamp(width) / s), std::max(1, clamp(height) / s));
  });
}

OpResult GtkWindowManager::set_window_fullscreen(const WindowRef& w, bool on) {
  return window_op(impl_.get(), w, [on](GtkShellWindow*, GtkWindow* win) {
    if (on) gtk_window_fullscreen(win);
    else gtk_window_unfullscreen(win);
  });
}

OpResult GtkWindowManager::maximize_window(const WindowRef& w) {
  return window_op(impl_.get(), w, [](GtkShellWindow*, GtkWindow* win) {
    gtk_window_maximize(win);
  });
}

OpResult GtkWindowManager::reveal_window(const WindowRef& w) {
  return window_op(impl_.get(), w, [](GtkShellWindow* sw, GtkWindow*) {
    gtk_widget_show(sw->gtk);
  });
}

OpResult GtkWindowManager::focus_window(const WindowRef& w) {
  return window_op(impl_.get(), w, [](GtkShellWindow* sw, GtkWindow*) {
    // Only a visible window that is not minimized takes focus; focusing shows or restores nothing.
    if (!gtk_widget_get_visible(sw->gtk)) return;
    if (sw->state & GDK_WINDOW_STATE_ICONIFIED) return;
    GdkWindow* gw = gtk_widget_get_window(sw->gtk);
    if (!gw) return;
    guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
    if (time == GDK_CURRENT_TIME && GDK_IS_X11_WINDOW(gw)) time = gdk_x11_get_server_time(gw);
#endif
    gdk_window_raise(gw);
    gdk_window_focus(gw, time);
  });
}

OpResult GtkWindowManager::unminimize_window(const WindowRef& w) {
  return window_op(impl_.get(), w, [](GtkShellWindow* sw, GtkWindow* win) {
    gtk_window_deiconify(win);
    // Unminimizing takes effect at once for what follows (a focus request sent next); the window
    // manager's confirmation comes later.
    sw->state = GdkWindowState(sw->state & ~GDK_WINDOW_STATE_ICONIFIED);
  });
}

std::expected<bool, std::string> GtkWindowManager::query_maximized(const WindowRef& w) {
  return window_query(impl_.get(), w, [](GtkShellWindow* sw) { return gtk_window_is_maximized(GTK_WINDOW(sw->gtk)); });
}

std::expected<bool, std::string> GtkWindowManager::query_minimized(const WindowRef& w) {
  return window_query(impl_.get(), w, [](GtkShellWindow* sw) { return (sw->state & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}

std::expected<bool, std::string> GtkWindowManager::query_fullscreen(const WindowRef& w) {
  return window_query(impl_.get(), w, [](GtkShellWindow* sw) { return (sw->state & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}

void GtkWindowManager::watch_window_events(const WindowRef& w, WindowEventHandler handler) {
  // Always a queued request: notifications already queued before it are not delivered to it.
  std::weak_ptr<Window> weak = w;
  post_to_main([this, weak, handler = std::move(handler)]() mutable {
    auto locked = weak.lock();
    if (auto* sw = locked ? impl_->live(locked) : nullptr) sw->handlers.push_back(std::move(handler));
  });
}

}  // namespace shell
