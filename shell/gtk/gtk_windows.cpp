#include "shell/gtk/gtk_windows.hpp"

#include "shell/core/main_queue.hpp"
#include "shell/gtk/frame_extents.hpp"
#include "shell/gtk/gtk_webview.hpp"
#include "shell/gtk/menu_bar.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cmath>

namespace shell {
namespace {

int scale_of(GtkWidget* w) { return std::max(1, gtk_widget_get_scale_factor(w)); }

}  // namespace

// A GtkWindow with the menu bar above the web view.
class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(std::string label, std::shared_ptr<GtkShellWebView> view)
      : Window(std::move(label)), view_(std::move(view)) {}

  void make(const WindowConfig& c, const MenuBarRef& menu_bar);
  void show(const WindowConfig& c);

 protected:
  OpResult center_impl() override;
  OpResult move_impl(std::int32_t x, std::int32_t y) override;
  OpResult resize_impl(std::uint32_t width, std::uint32_t height) override;
  OpResult set_fullscreen_impl(bool on) override;
  OpResult maximize_impl() override;
  OpResult reveal_impl() override;
  OpResult focus_impl() override;
  OpResult unminimize_impl() override;
  std::expected<bool, std::string> is_maximized_impl() override;
  std::expected<bool, std::string> is_minimized_impl() override;
  std::expected<bool, std::string> is_fullscreen_impl() override;

 private:
  friend struct GtkShellWindowSignals;

  GtkWindow* window() const { return GTK_WINDOW(gtk_); }
  void queue_geometry_check(bool state_changed);
  void check_geometry(bool state_changed);

  GtkWidget* gtk_ = nullptr;  // the GtkWindow; null once destroyed
  std::shared_ptr<GtkShellWebView> view_;
  GdkWindowState state_ = GdkWindowState(0);
  bool have_geometry_ = false;
  int last_x_ = 0, last_y_ = 0, last_w_ = 0, last_h_ = 0;
  bool check_pending_ = false;
};

// The GTK signals of a window, handed on to its notifications.
struct GtkShellWindowSignals {
  using Weak = std::weak_ptr<GtkShellWindow>;
  static std::shared_ptr<GtkShellWindow> of(gpointer data) { return static_cast<Weak*>(data)->lock(); }
  static void free(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    if (auto w = of(data)) w->queue_geometry_check(false);
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto w = of(data);
    if (!w) return FALSE;
    w->state_ = event->new_window_state;
    constexpr auto size_states = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    if (event->changed_mask & size_states) w->queue_geometry_check(true);
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto w = of(data)) w->notify_later(WindowEvent{WindowEvent::Kind::CloseRequested});
    return FALSE;  // the window closes
  }

  static gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
    if (auto w = of(data)) {
      WindowEvent e{WindowEvent::Kind::Focused};
      e.focused = event->in != 0;
      w->notify_later(e);
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    if (auto w = of(data)) {
      w->gtk_ = nullptr;
      w->view_->widget_destroyed();
      w->notify_destroyed();
    }
  }
};

void GtkShellWindow::make(const WindowConfig& c, const MenuBarRef& menu_bar) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_ = win;
  gtk_window_set_title(window(), c.hiddenTitle ? "" : c.title.c_str());
  gtk_window_set_resizable(window(), c.resizable);
  gtk_window_set_decorated(window(), c.decorations);
  gtk_window_set_deletable(window(), c.closable);
  gtk_window_set_keep_above(window(), c.alwaysOnTop);
  gtk_window_set_keep_below(window(), c.alwaysOnBottom);
  gtk_window_set_skip_taskbar_hint(window(), c.skipTaskbar);
  gtk_window_set_accept_focus(window(), true);
  if (!c.minimizable || !c.maximizable) {
    gtk_window_set_type_hint(window(), c.minimizable ? GDK_WINDOW_TYPE_HINT_NORMAL : GDK_WINDOW_TYPE_HINT_DIALOG);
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
  if (hints) gtk_window_set_geometry_hints(window(), nullptr, &geometry, GdkWindowHints(hints));
  gtk_window_set_default_size(window(), int(std::lround(width)), int(std::lround(height)));
  if (c.x && c.y) {
    gtk_window_move(window(), int(std::lround(*c.x)), int(std::lround(*c.y)));
  } else {
    gtk_window_set_position(window(), GTK_WIN_POS_CENTER);
  }

  // The menu bar above the web view.
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window(), accel);
  g_object_unref(accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (menu_bar)
    gtk_box_pack_start(GTK_BOX(box), build_gtk_menu_bar(*menu_bar, win, view_->widget(), accel), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_->widget()), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  gtk_widget_show_all(box);

  auto self = std::static_pointer_cast<GtkShellWindow>(shared_from_this());
  auto connect = [&](const char* name, GCallback cb) {
    g_signal_connect_data(win, name, cb, new GtkShellWindowSignals::Weak(self), GtkShellWindowSignals::free,
                          GConnectFlags(0));
  };
  connect("configure-event", G_CALLBACK(GtkShellWindowSignals::on_configure));
  connect("window-state-event", G_CALLBACK(GtkShellWindowSignals::on_window_state));
  connect("delete-event", G_CALLBACK(GtkShellWindowSignals::on_delete));
  connect("focus-in-event", G_CALLBACK(GtkShellWindowSignals::on_focus_change));
  connect("focus-out-event", G_CALLBACK(GtkShellWindowSignals::on_focus_change));
  connect("destroy", G_CALLBACK(GtkShellWindowSignals::on_destroy));
  gtk_widget_realize(win);
}

void GtkShellWindow::show(const WindowConfig& c) {
  view_->load(resolve_window_url(c.url));
  if (c.fullscreen) gtk_window_fullscreen(window());
  else if (c.maximized) gtk_window_maximize(window());
  if (c.visible) {
    gtk_widget_show(gtk_);
    if (c.focus) gtk_window_present(window());
  }
}

// Compares the window's geometry with what was last reported and reports the changes: a
// size-changed notification when the inner size changed (or the maximized or full-screen state
// did), a position-changed one only when the corner moved.
void GtkShellWindow::check_geometry(bool state_changed) {
  check_pending_ = false;
  if (!gtk_ || !gtk_widget_get_realized(gtk_)) return;
  int s = scale_of(gtk_);
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window(), &width, &height);
  gtk_window_get_position(window(), &x, &y);
  bool resized = !have_geometry_ || width != last_w_ || height != last_h_;
  bool moved = !have_geometry_ || x != last_x_ || y != last_y_;
  have_geometry_ = true;
  last_w_ = width;
  last_h_ = height;
  last_x_ = x;
  last_y_ = y;
  if (resized || state_changed) {
    WindowEvent e{WindowEvent::Kind::Resized};
    e.width = static_cast<std::uint32_t>(width * s);
    e.height = static_cast<std::uint32_t>(height * s);
    notify(e);
  }
  if (moved && gtk_) {
    WindowEvent e{WindowEvent::Kind::Moved};
    e.x = x * s;
    e.y = y * s;
    notify(e);
  }
}

void GtkShellWindow::queue_geometry_check(bool state_changed) {
  if (check_pending_ && !state_changed) return;
  check_pending_ = true;
  std::weak_ptr<Window> weak = weak_from_this();
  post_to_main([weak, state_changed] {
    if (auto w = weak.lock()) static_cast<GtkShellWindow&>(*w).check_geometry(state_changed);
  });
}

OpResult GtkShellWindow::center_impl() {
  GdkDisplay* display = gtk_widget_get_display(gtk_);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(gtk_); gw && gtk_widget_get_mapped(gtk_))
    monitor = gdk_display_get_monitor_at_window(display, gw);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(window(), &width, &height);
  // The frame that the window manager adds: known once the window is shown, asked of the window
  // manager before that, so that the whole window is centred and not its client area.
  int frame_w = 0, frame_h = 0;
  if (GdkWindow* gw = gtk_widget_get_window(gtk_); gw && gtk_widget_get_mapped(gtk_)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    frame_w = frame.width - width;
    frame_h = frame.height - height;
  } else if (auto extents = requested_frame_extents(gtk_)) {
    frame_w = extents->left + extents->right;
    frame_h = extents->top + extents->bottom;
  }
  gtk_window_move(window(), area.x + (area.width - width - frame_w) / 2, area.y + (area.height - height - frame_h) / 2);
  return {};
}

OpResult GtkShellWindow::move_impl(std::int32_t x, std::int32_t y) {
  int s = scale_of(gtk_);
  gtk_window_move(window(), x / s, y / s);
  return {};
}

OpResult GtkShellWindow::resize_impl(std::uint32_t width, std::uint32_t height) {
  int s = scale_of(gtk_);
  auto clamp = [](std::uint32_t v) { return int(std::min<std::uint32_t>(v, G_MAXINT)); };
  gtk_window_resize(window(), std::max(1, clamp(width) / s), std::max(1, clamp(height) / s));
  return {};
}

OpResult GtkShellWindow::set_fullscreen_impl(bool on) {
  if (on) gtk_window_fullscreen(window());
  else gtk_window_unfullscreen(window());
  return {};
}

OpResult GtkShellWindow::maximize_impl() {
  gtk_window_maximize(window());
  return {};
}

OpResult GtkShellWindow::reveal_impl() {
  gtk_widget_show(gtk_);
  return {};
}

OpResult GtkShellWindow::focus_impl() {
  // Only a visible window that is not minimized takes focus; focusing shows or restores nothing.
  if (!gtk_widget_get_visible(gtk_)) return {};
  if (state_ & GDK_WINDOW_STATE_ICONIFIED) return {};
  GdkWindow* gw = gtk_widget_get_window(gtk_);
  if (!gw) return {};
  guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
  if (time == GDK_CURRENT_TIME && GDK_IS_X11_WINDOW(gw)) time = gdk_x11_get_server_time(gw);
#endif
  gdk_window_raise(gw);
  gdk_window_focus(gw, time);
  return {};
}

OpResult GtkShellWindow::unminimize_impl() {
  gtk_window_deiconify(window());
  // Unminimizing takes effect at once for what follows (a focus request sent next); the window
  // manager's confirmation comes later.
  state_ = GdkWindowState(state_ & ~GDK_WINDOW_STATE_ICONIFIED);
  return {};
}

std::expected<bool, std::string> GtkShellWindow::is_maximized_impl() { return bool(gtk_window_is_maximized(window())); }
std::expected<bool, std::string> GtkShellWindow::is_minimized_impl() {
  return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
}
std::expected<bool, std::string> GtkShellWindow::is_fullscreen_impl() {
  return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// --- GtkWindowManager ---

GtkWindowManager::GtkWindowManager(WebKitWebContext* context, MenuBarRef menu_bar, WebViewSetup setup)
    : context_(context), menu_bar_(std::move(menu_bar)), setup_(std::move(setup)) {}

GtkWindowManager::~GtkWindowManager() = default;

std::expected<WindowRef, std::string> GtkWindowManager::build_window_impl(WindowPlan plan) {
  auto view = GtkShellWebView::create(context_, setup_, plan);
  auto window = std::make_shared<GtkShellWindow>(plan.config.label, view);
  window->make(plan.config, menu_bar_);
  window->show(plan.config);
  return window;
}

}  // namespace shell
