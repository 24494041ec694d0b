/*
 * Implements the shell's windows on GTK. Each window is a toplevel GtkWindow holding a vertical
 * box: an optional menu bar on top, and a GtkOverlay whose main child is the window's own web view
 * and whose overlays are further web views placed by hand. GtkShellWindowSignals turns GTK signals
 * into window notifications through heap weak pointers, so that signals arriving after the window
 * object is gone do nothing. Sizes and positions cross the Window interface in physical pixels and
 * are divided or multiplied by the scale factor where they meet GTK. GtkWindowManager builds each
 * window by creating its web view, then calling make, then show.
 */
#include "shell/gtk/gtk_windows.hpp"

#include "shell/core/lifetime/main_queue.hpp"
#include "shell/gtk/frame_extents.hpp"
#include "shell/gtk/gtk_dialogs.hpp"
#include "shell/gtk/gtk_webview.hpp"
#include "shell/gtk/menu_bar.hpp"
#include "shell/gtk/pixbuf.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace shell {
namespace {

// Clamped to at least 1 so that the divisions of move_impl, resize_impl and add_webview_impl never
// divide by zero.
int scale_of(GtkWidget* w) { return std::max(1, gtk_widget_get_scale_factor(w)); }

}  // namespace

// A GtkWindow with the menu bar above the web view.
class GtkShellWindow final : public Window {
 public:
  // told_theme_ starts as the theme in effect at construction, so the first set_theme_impl
  // notifies only a real change.
  GtkShellWindow(std::string label, std::shared_ptr<GtkShellWebView> view, WindowManager* manager,
                 std::weak_ptr<MenuEvents> menus, WebKitWebContext* context, WebViewSetup setup)
      : Window(std::move(label)), view_(std::move(view)), manager_(manager), menus_(std::move(menus)),
        context_(context), setup_(std::move(setup)), told_theme_(theme()) {}

  // Needs the window to be owned by a shared_ptr already: it calls shared_from_this for its signal
  // data.
  void make(const WindowConfig& c, const MenuNodeRef& menu_bar);
  void show(const WindowConfig& c, const std::string& address);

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
  std::expected<WindowState, std::string> query_state_impl(bool geometry) override;
  std::expected<ScreenState, std::string> query_screen_impl() override;
  OpResult change_impl(WindowChange what) override;
  OpResult set_flag_impl(WindowFlag flag, bool on) override;
  OpResult set_title_impl(const std::string& title) override;
  OpResult set_theme_impl(const std::optional<std::string>& theme) override;
  OpResult set_icon_impl(const Image& icon) override;
  OpResult show_menu_bar_impl(const MenuNodeRef& menu) override;
  OpResult popup_menu_impl(const MenuNodeRef& menu, std::optional<std::pair<double, double>> at) override;
  std::expected<DialogCloser, std::string> show_dialog_impl(DialogRequest request, DialogDone done) override;
  std::vector<std::shared_ptr<WebView>> webviews_impl() override;
  std::expected<std::shared_ptr<WebView>, std::string> add_webview_impl(WebViewPlan plan) override;
  bool seen_by_user_impl() override;

 private:
  friend struct GtkShellWindowSignals;

  GtkWindow* window() const { return GTK_WINDOW(gtk_); }
  // One check runs per main-queue pass, however many configure events came before it.
  void queue_geometry_check(bool state_changed);
  void check_geometry(bool state_changed);

  // Most _impl methods pass gtk_ straight to GTK; on_destroy nulls it.
  GtkWidget* gtk_ = nullptr;  // the GtkWindow; null once destroyed
  std::shared_ptr<GtkShellWebView> view_;
  WindowManager* manager_;
  std::weak_ptr<MenuEvents> menus_;
  GtkWidget* box_ = nullptr;            // the menu bar above the web view
  GtkWidget* menu_bar_ = nullptr;       // null: none shown
  GtkAccelGroup* accel_ = nullptr;      // the shortcuts of the menu bar shown
  GtkMenuTarget menu_target();
  // Cleared by on_destroy after each view is told its widget is gone.
  std::vector<std::shared_ptr<GtkShellWebView>> more_views_;  // placed by hand, in creation order
  GtkWidget* overlay_ = nullptr;  // holds the web views: the window's own fills it
  WebKitWebContext* context_;
  WebViewSetup setup_;
  // The last state that GDK reported; unminimize_impl clears the minimized bit before GDK confirms
  // it.
  GdkWindowState state_ = GdkWindowState(0);
  bool have_geometry_ = false;
  // The last geometry reported, in logical pixels as GTK gives it; have_geometry_ false makes the
  // next check report both a move and a resize.
  int last_x_ = 0, last_y_ = 0, last_w_ = 0, last_h_ = 0;
  bool check_pending_ = false;
  // Whether the user saw the window when it began to close: GTK hides a window before it
  // reports it destroyed.
  bool seen_when_closed_ = false;
  bool seen_now() const;
  // What GTK keeps no state of.
  bool maximizable_ = true, minimizable_ = true, always_on_top_ = false;
  std::optional<std::string> theme_;  // set by the application; nothing: the system's
  void apply_type_hint();
  std::string theme() const;
  // The theme that the window's pages were last told of. GTK's preference is shared: setting one
  // window's theme may already have changed another's that follows the system, whose change is
  // then told when that window's theme is set.
  std::string told_theme_;
};

// The GTK signals of a window, handed on to its notifications.
struct GtkShellWindowSignals {
  using Weak = std::weak_ptr<GtkShellWindow>;
  // Null once the window object is gone, and every handler then does nothing.
  static std::shared_ptr<GtkShellWindow> of(gpointer data) { return static_cast<Weak*>(data)->lock(); }
  static void free(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    // Configure events come in bursts while the user drags or resizes; only one check is queued
    // for them. FALSE lets GTK handle the event too.
    if (auto w = of(data)) w->queue_geometry_check(false);
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto w = of(data);
    if (!w) return FALSE;
    // The state is stored on every event, but only a maximized or full-screen change forces a
    // Resized notification, even if the size stays the same.
    w->state_ = event->new_window_state;
    constexpr auto size_states = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    if (event->changed_mask & size_states) w->queue_geometry_check(true);
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto w = of(data);
    if (!w) return FALSE;
    // CloseRequested is notified whether or not the close is guarded; returning TRUE keeps the
    // window open.
    w->notify_later(WindowEvent{WindowEvent::Kind::CloseRequested});
    if (w->close_is_guarded()) return TRUE;
    // Taken now, because GTK hides the window before it reports it destroyed.
    w->seen_when_closed_ = w->seen_now();
    return FALSE;  // the window closes
  }

  static void on_scale(GObject*, GParamSpec*, gpointer data) {
    if (auto w = of(data); w && w->gtk_) {
      WindowEvent e{WindowEvent::Kind::ScaleFactorChanged};
      int width = 0, height = 0, s = scale_of(w->gtk_);
      gtk_window_get_size(w->window(), &width, &height);
      // Physical pixels at the new factor: 800×600 logical at scale 2 gives 1600×1200.
      e.width = std::uint32_t(width * s);
      e.height = std::uint32_t(height * s);
      e.scale_factor = s;
      w->notify_later(e);
    }
  }

  static gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
    if (auto w = of(data)) {
      WindowEvent e{WindowEvent::Kind::Focused};
      // Focus-in and focus-out share this handler; the event's `in` field tells which one came.
      e.focused = event->in != 0;
      w->notify_later(e);
    }
    return FALSE;
  }

  // Further web views sit where they were placed; the window's own one fills the overlay.
  static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer) {
    const WebViewBounds* placed = placed_bounds(child);
    // FALSE lets the overlay give its own child the full allocation.
    if (!placed) return FALSE;
    // The stored bounds are logical pixels relative to the overlay, which is what the allocation
    // takes.
    allocation->x = placed->x;
    allocation->y = placed->y;
    allocation->width = int(placed->width);
    allocation->height = int(placed->height);
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    if (auto w = of(data)) {
      // gtk_ and overlay_ are nulled first, so add_webview_impl, show_dialog_impl and
      // check_geometry refuse from now on. Every view is told before the window reports its own
      // destruction.
      w->gtk_ = nullptr;
      w->overlay_ = nullptr;
      w->view_->widget_destroyed();
      for (auto& v : w->more_views_) v->widget_destroyed();
      w->more_views_.clear();
      w->notify_destroyed();
    }
  }
};

void GtkShellWindow::make(const WindowConfig& c, const MenuNodeRef& menu_bar) {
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
  // A type hint is set only when minimizing or maximizing is turned off. With minimizing allowed
  // the hint stays normal.
  if (!c.minimizable || !c.maximizable) {
    gtk_window_set_type_hint(window(), c.minimizable ? GDK_WINDOW_TYPE_HINT_NORMAL : GDK_WINDOW_TYPE_HINT_DIALOG);
  }

  // The requested size, brought within the limits dimension by dimension; the limits bound the
  // client area as its least and greatest size.
  double width = c.width, height = c.height;
  // The minimum is applied before the maximum, so the maximum wins when they conflict: width 400
  // with minimum 500 and maximum 450 becomes 500, then 450.
  if (c.minWidth) width = std::max(width, *c.minWidth);
  if (c.maxWidth) width = std::min(width, *c.maxWidth);
  if (c.minHeight) height = std::max(height, *c.minHeight);
  if (c.maxHeight) height = std::min(height, *c.maxHeight);
  GdkGeometry geometry{};
  int hints = 0;
  if (c.minWidth || c.minHeight) {
    // GDK reads both fields of a hint, so a missing minimum is 0 and a missing maximum is
    // G_MAXINT.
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
  // The default size is the size the window gets when first shown; it does not resize an existing
  // one.
  gtk_window_set_default_size(window(), int(std::lround(width)), int(std::lround(height)));
  // Both coordinates are needed; if either is missing the window is centred.
  if (c.x && c.y) {
    gtk_window_move(window(), int(std::lround(*c.x)), int(std::lround(*c.y)));
  } else {
    gtk_window_set_position(window(), GTK_WIN_POS_CENTER);
  }

  // The menu bar above the web view.
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_->widget()));
  // No data is needed: the bounds are read from each child's object data.
  g_signal_connect(overlay_, "get-child-position", G_CALLBACK(GtkShellWindowSignals::on_child_position), nullptr);
  gtk_box_pack_start(GTK_BOX(box_), overlay_, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box_);
  (void)show_menu_bar_impl(menu_bar);
  // Shows the contents but not the window itself, which stays hidden until show.
  gtk_widget_show_all(box_);

  auto self = std::static_pointer_cast<GtkShellWindow>(shared_from_this());
  // Each connection gets its own Weak copy, which GtkShellWindowSignals::free deletes when the
  // connection goes.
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
  connect("notify::scale-factor", G_CALLBACK(GtkShellWindowSignals::on_scale));
  maximizable_ = c.maximizable;
  minimizable_ = c.minimizable;
  always_on_top_ = c.alwaysOnTop;
  // Realized so that a GdkWindow exists for calls made before the window is shown.
  gtk_widget_realize(win);
}

void GtkShellWindow::show(const WindowConfig& c, const std::string& address) {
  // The address is loaded before the window appears. Full screen wins over maximized, and focus is
  // asked for only for a visible window.
  view_->load(address);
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
  // Cleared first, so a configure event that arrives while notifications run queues a new check.
  check_pending_ = false;
  // After destruction, or before realization, the check does nothing.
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
    // Logical to physical: 640×480 at scale 2 gives 1280×960.
    e.width = static_cast<std::uint32_t>(width * s);
    e.height = static_cast<std::uint32_t>(height * s);
    notify(e);
  }
  // gtk_ is checked again after the Resized notification, since on_destroy nulls it.
  if (moved && gtk_) {
    WindowEvent e{WindowEvent::Kind::Moved};
    e.x = x * s;
    e.y = y * s;
    notify(e);
  }
}

void GtkShellWindow::queue_geometry_check(bool state_changed) {
  // A plain check is dropped while one is pending. A state-change check is always queued, because
  // the pending one may be plain and would not force Resized: a configure queues (false), then
  // maximizing queues (true) as well.
  if (check_pending_ && !state_changed) return;
  check_pending_ = true;
  // Weak, so a queued check does not keep the window alive.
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
  // The monitor of the shown window first, then the primary one, then the first one; with no
  // monitor at all, nothing moves and the call still succeeds.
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
    // Frame size minus client size gives the decoration: a frame of 820×640 around a client of
    // 800×600 gives 20 and 40.
    frame_w = frame.width - width;
    frame_h = frame.height - height;
  } else if (auto extents = requested_frame_extents(gtk_)) {
    frame_w = extents->left + extents->right;
    frame_h = extents->top + extents->bottom;
  }
  // Work area {0, 0, 1920, 1080} with an 800×600 window and a 20×40 frame gives x = (1920 − 820) /
  // 2 = 550 and y = (1080 − 640) / 2 = 220.
  gtk_window_move(window(), area.x + (area.width - width - frame_w) / 2, area.y + (area.height - height - frame_h) / 2);
  return {};
}

OpResult GtkShellWindow::move_impl(std::int32_t x, std::int32_t y) {
  int s = scale_of(gtk_);
  // Integer division truncates toward zero: x = −3 at scale 2 gives −1.
  gtk_window_move(window(), x / s, y / s);
  return {};
}

OpResult GtkShellWindow::resize_impl(std::uint32_t width, std::uint32_t height) {
  int s = scale_of(gtk_);
  // Clamped to G_MAXINT before the conversion to int; each dimension is then divided by the scale
  // and kept at least 1.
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
  // With no current event, X11 supplies its server time so the focus request carries a real
  // timestamp.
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

bool GtkShellWindow::seen_now() const {
  if (!gtk_ || !gtk_widget_get_visible(gtk_)) return false;
  // A minimized window that keeps out of the taskbar is nowhere the user would look for it.
  return !(state_ & GDK_WINDOW_STATE_ICONIFIED) || !gtk_window_get_skip_taskbar_hint(window());
}

// After destruction, the answer is the value captured when the window began to close.
bool GtkShellWindow::seen_by_user_impl() { return gtk_ ? seen_now() : seen_when_closed_; }

// Maximized is asked of GTK; minimized and full screen come from the cached state_.
std::expected<bool, std::string> GtkShellWindow::is_maximized_impl() { return bool(gtk_window_is_maximized(window())); }
std::expected<bool, std::string> GtkShellWindow::is_minimized_impl() {
  return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
}
std::expected<bool, std::string> GtkShellWindow::is_fullscreen_impl() {
  return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void GtkShellWindow::apply_type_hint() {
  // GTK has no switch of its own for these: a dialog-type window gets no minimize button from
  // most window managers, and a window that may not maximize keeps its size.
  gtk_window_set_type_hint(window(), minimizable_ ? GDK_WINDOW_TYPE_HINT_NORMAL : GDK_WINDOW_TYPE_HINT_DIALOG);
}

std::string GtkShellWindow::theme() const {
  if (theme_) return *theme_;
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  // Without an application theme: dark when GTK prefers dark or the theme name ends in "-dark", as
  // "Adwaita-dark" does; otherwise light.
  bool dark = prefer_dark || (name && g_str_has_suffix(name, "-dark"));
  g_free(name);
  return dark ? "dark" : "light";
}

std::expected<WindowState, std::string> GtkShellWindow::query_state_impl(bool geometry) {
  WindowState st;
  const int s = scale_of(gtk_);
  st.scale_factor = s;
  int width = 0, height = 0;
  // Without `geometry`, sizes and positions stay 0; the flags and title are always filled.
  if (geometry) {
  gtk_window_get_size(window(), &width, &height);
  st.inner_width = std::uint32_t(width * s);
  st.inner_height = std::uint32_t(height * s);
  // The outer size starts as the inner size and becomes the frame size, never smaller than the
  // client size, once a GdkWindow exists.
  st.outer_width = st.inner_width;
  st.outer_height = st.inner_height;
  if (GdkWindow* gw = gtk_widget_get_window(gtk_)) {
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    st.inner_x = x * s;
    st.inner_y = y * s;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    st.outer_x = frame.x * s;
    st.outer_y = frame.y * s;
    st.outer_width = std::uint32_t(std::max(frame.width, width) * s);
    st.outer_height = std::uint32_t(std::max(frame.height, height) * s);
  }
  }
  const char* title = gtk_window_get_title(window());
  st.title = title ? title : "";
  st.theme = theme();
  st.fullscreen = (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  st.maximized = gtk_window_is_maximized(window());
  st.minimized = (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
  st.focused = gtk_window_is_active(window());
  st.decorated = gtk_window_get_decorated(window());
  st.resizable = gtk_window_get_resizable(window());
  st.maximizable = maximizable_;
  st.minimizable = minimizable_;
  st.closable = gtk_window_get_deletable(window());
  st.visible = gtk_widget_get_visible(gtk_);
  st.enabled = gtk_widget_get_sensitive(gtk_);
  st.always_on_top = always_on_top_;
  return st;
}

std::expected<ScreenState, std::string> GtkShellWindow::query_screen_impl() {
  ScreenState out;
  GdkDisplay* display = gtk_widget_get_display(gtk_);
  GdkMonitor* current = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(gtk_)) current = gdk_display_get_monitor_at_window(display, gw);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  // Monitors are listed in the display's order; current and primary are indices into that list.
  // Each monitor's values are scaled by its own factor, and the cursor by this window's factor.
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    const int s = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle area, work;
    gdk_monitor_get_geometry(m, &area);
    gdk_monitor_get_workarea(m, &work);
    MonitorInfo info;
    const char* model = gdk_monitor_get_model(m);
    // A monitor without a model is named by its place, so the first is "monitor 1".
    info.name = model && *model ? model : "monitor " + std::to_string(i + 1);
    info.x = area.x * s;
    info.y = area.y * s;
    info.width = std::uint32_t(area.width * s);
    info.height = std::uint32_t(area.height * s);
    info.work_x = work.x * s;
    info.work_y = work.y * s;
    info.work_width = std::uint32_t(work.width * s);
    info.work_height = std::uint32_t(work.height * s);
    info.scale_factor = s;
    if (m == current) out.current = out.monitors.size();
    if (m == primary) out.primary = out.monitors.size();
    out.monitors.push_back(std::move(info));
  }
  // Without a primary monitor set by the display, the first one is.
  if (!out.primary && !out.monitors.empty()) out.primary = 0;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      const int s = scale_of(gtk_);
      out.cursor_x = x * s;
      out.cursor_y = y * s;
    }
  }
  return out;
}

OpResult GtkShellWindow::change_impl(WindowChange what) {
  switch (what) {
    case WindowChange::hide: gtk_widget_hide(gtk_); break;
    case WindowChange::show: gtk_widget_show(gtk_); break;
    case WindowChange::unmaximize: gtk_window_unmaximize(window()); break;
    case WindowChange::toggle_maximize:
      if (gtk_window_is_maximized(window())) gtk_window_unmaximize(window());
      else gtk_window_maximize(window());
      break;
    case WindowChange::minimize:
      gtk_window_iconify(window());
      break;
    case WindowChange::start_dragging: {
      GdkDisplay* display = gtk_widget_get_display(gtk_);
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      // A drag needs a pointer; without one the call fails.
      if (!pointer) return std::unexpected("there is no pointer to drag the window with");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
      if (GdkWindow* gw = gtk_widget_get_window(gtk_); time == GDK_CURRENT_TIME && gw && GDK_IS_X11_WINDOW(gw))
        time = gdk_x11_get_server_time(gw);
#endif
      // Button 1 at the pointer's position starts a window-manager move.
      gtk_window_begin_move_drag(window(), 1, x, y, time);
      break;
    }
    case WindowChange::destroy:
      // Taken before destroying, since GTK hides the window first.
      seen_when_closed_ = seen_now();
      gtk_widget_destroy(gtk_);
      break;
  }
  return {};
}

OpResult GtkShellWindow::set_flag_impl(WindowFlag flag, bool on) {
  switch (flag) {
    case WindowFlag::always_on_top:
      // Recorded because query_state_impl reports it from here.
      always_on_top_ = on;
      gtk_window_set_keep_above(window(), on);
      break;
    case WindowFlag::closable: gtk_window_set_deletable(window(), on); break;
    // Only recorded here and reported by query_state_impl; no GTK call is made.
    case WindowFlag::maximizable: maximizable_ = on; break;
    case WindowFlag::minimizable:
      minimizable_ = on;
      apply_type_hint();
      break;
    case WindowFlag::resizable: gtk_window_set_resizable(window(), on); break;
  }
  return {};
}

OpResult GtkShellWindow::set_title_impl(const std::string& title) {
  gtk_window_set_title(window(), title.c_str());
  return {};
}

OpResult GtkShellWindow::set_theme_impl(const std::optional<std::string>& theme) {
  // theme_ is set before theme() reads it. GTK's preference is set to dark only for "dark";
  // anything else, no theme included, sets it to false.
  theme_ = theme;
  // The web view follows GTK's preference for its pages' colour scheme.
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", theme && *theme == "dark", nullptr);
  // Notified only when the effective theme differs from the one last told to the pages.
  if (this->theme() != told_theme_) {
    told_theme_ = this->theme();
    WindowEvent e{WindowEvent::Kind::ThemeChanged};
    e.dark = told_theme_ == "dark";
    notify_later(e);
  }
  return {};
}

OpResult GtkShellWindow::set_icon_impl(const Image& icon) {
  GdkPixbuf* pixbuf = pixbuf_of(icon);
  // pixbuf_of gives null when the pixels do not match the size; the window keeps its own reference
  // to the pixbuf.
  if (!pixbuf) return std::unexpected("the icon's pixels do not match its size");
  gtk_window_set_icon(window(), pixbuf);
  g_object_unref(pixbuf);
  return {};
}

GtkMenuTarget GtkShellWindow::menu_target() {
  return GtkMenuTarget{gtk_, view_->widget(), manager_, menus_};
}

OpResult GtkShellWindow::show_menu_bar_impl(const MenuNodeRef& menu) {
  // The old menu bar and its shortcut group are removed before any new one is built; a null menu
  // leaves the window without a menu bar.
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = nullptr;
  if (accel_) gtk_window_remove_accel_group(window(), accel_);
  accel_ = nullptr;
  if (!menu) return {};
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window(), accel_);
  g_object_unref(accel_);  // the window holds it
  menu_bar_ = build_gtk_menu_bar(*menu, menu_target(), accel_);
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  // Packed at the end, then moved to index 0 so it sits above the overlay.
  gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
  gtk_widget_show_all(menu_bar_);
  return {};
}

namespace {

// An idle callback: destroys the menu once and removes itself.
gboolean destroy_menu(gpointer menu) {
  gtk_widget_destroy(GTK_WIDGET(menu));
  return G_SOURCE_REMOVE;
}

// A context menu goes once it closes; only after the item chosen in it has acted, which GTK
// does after closing it.
void on_popup_deactivate(GtkMenuShell* menu, gpointer) {
  // Held until then: its window may go first, and take the menu with it.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, destroy_menu, g_object_ref(menu), g_object_unref);
}

}  // namespace

OpResult GtkShellWindow::popup_menu_impl(const MenuNodeRef& menu, std::optional<std::pair<double, double>> at) {
  GdkWindow* gw = gtk_widget_get_window(gtk_);
  // Needs a mapped window to anchor the menu to.
  if (!gw || !gtk_widget_get_mapped(gtk_)) return std::unexpected("the window \"" + label + "\" is not shown");
  // A 1×1 rectangle with north-west gravity on both sides puts the menu's corner at the point.
  GdkRectangle rect{0, 0, 1, 1};
  if (at) {
    // From the content's corner to the window's: the menu bar lies above the content.
    gtk_widget_translate_coordinates(GTK_WIDGET(view_->widget()), gtk_, int(std::lround(at->first)),
                                     int(std::lround(at->second)), &rect.x, &rect.y);
  } else {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(gtk_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected(std::string("there is no pointer to show the menu at"));
    // With no point given, the menu opens at the pointer, in coordinates relative to the window.
    gdk_window_get_device_position(gw, pointer, &rect.x, &rect.y, nullptr);
  }
  GtkWidget* popup = build_gtk_popup_menu(*menu, menu_target());
  // Attached to the window for its screen and its lifetime.
  gtk_menu_attach_to_widget(GTK_MENU(popup), gtk_, nullptr);
  g_signal_connect(popup, "deactivate", G_CALLBACK(on_popup_deactivate), nullptr);
  gtk_widget_show_all(popup);
  gtk_menu_popup_at_rect(GTK_MENU(popup), gw, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return {};
}

std::vector<std::shared_ptr<WebView>> GtkShellWindow::webviews_impl() {
  // The window's own view first, then the further ones in creation order.
  std::vector<std::shared_ptr<WebView>> out{view_};
  out.insert(out.end(), more_views_.begin(), more_views_.end());
  return out;
}

std::expected<std::shared_ptr<WebView>, std::string> GtkShellWindow::add_webview_impl(WebViewPlan plan) {
  // overlay_ is null after destruction.
  if (!overlay_) return std::unexpected("the window \"" + label + "\" has closed");
  auto view = GtkShellWebView::create_in(context_, setup_, plan.label, label);
  GtkWidget* widget = GTK_WIDGET(view->widget());
  const int s = scale_of(gtk_);
  // Physical to logical with a least size of 1: {100, 50, 401, 301} at scale 2 gives {50, 25, 200,
  // 150}.
  place_widget(widget, WebViewBounds{plan.bounds.x / s, plan.bounds.y / s, std::max<std::uint32_t>(1, plan.bounds.width / s),
                                      std::max<std::uint32_t>(1, plan.bounds.height / s)});
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), widget);
  gtk_widget_show(widget);
  // Listed before the load starts.
  more_views_.push_back(view);
  view->load(plan.url);
  return view;
}

// --- GtkWindowManager ---

std::expected<Image, std::string> GtkWindowManager::decode_image_impl(std::span<const std::uint8_t> bytes,
                                                                        const ImageBounds& bounds) {
  return decode_image_file(bytes, bounds);
}

GtkWindowManager::GtkWindowManager(WebKitWebContext* context, MenuBarRef menu_bar, WebViewSetup setup,
                                   std::weak_ptr<MenuEvents> menus)
    : context_(context), setup_(std::move(setup)), menus_(std::move(menus)) {
  // The application menu is set only when one is given.
  if (menu_bar) set_app_menu(menu_tree_of(*menu_bar));
}

GtkWindowManager::~GtkWindowManager() = default;

void GtkWindowManager::clear_browsing_data_impl(std::function<void(std::expected<void, std::string>)> done) {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context_);
  using Done = std::function<void(std::expected<void, std::string>)>;
  // Clears every kind of website data from all time (0). The heap Done is owned by the callback's
  // unique_ptr, which frees it whatever the outcome.
  webkit_website_data_manager_clear(
      data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        std::unique_ptr<Done> finish(static_cast<Done*>(user));
        GError* error = nullptr;
        if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
          (*finish)({});
        } else {
          // The message is copied before the error is freed.
          std::string reason = error ? error->message : "the web engine gave no reason";
          if (error) g_error_free(error);
          (*finish)(std::unexpected(reason));
        }
      },
      new Done(std::move(done)));
}

std::expected<WindowRef, std::string> GtkWindowManager::build_window_impl(WindowPlan plan) {
  auto view = GtkShellWebView::create(context_, setup_, plan);
  // The window keeps the manager as a raw pointer. The order of the next two calls matters: make
  // needs the shared_ptr that owns the window, and show loads the address and shows it.
  auto window = std::make_shared<GtkShellWindow>(plan.config.label, view, this, menus_, context_, setup_);
  window->make(plan.config, app_menu());
  window->show(plan.config, plan.address);
  return window;
}

std::expected<DialogCloser, std::string> GtkShellWindow::show_dialog_impl(DialogRequest request, DialogDone done) {
  // Refused after destruction, when gtk_ is null.
  if (!gtk_) return std::unexpected("the window has closed");
  return show_gtk_dialog(window(), std::move(request), std::move(done));
}

}  // namespace shell
