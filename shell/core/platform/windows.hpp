#pragma once
// Windows of the application. Window and WindowManager are the platform seam for windows: their
// public operations are the same on every platform and are not virtual; a backend implements
// the protected `*_impl` functions, which run on the main thread only.
//
// Called on the main thread an operation takes effect within the call (a move, a resize,
// maximizing and full screen once the current event-loop callback has returned) and answers what
// the backend answered. Called from another thread it travels to the event loop as a message, in
// the order sent, and fails only when the event loop no longer takes messages: the backend's
// refusal is not heard of. Whoever must hear it (a page's call) calls on the main thread. An
// operation on a window that no longer exists is ignored, and a query about one answers false. A
// query waits for the main thread's answer; a task, which never waits for the main thread, awaits
// the query's `_async` form instead.

#include "shell/base/url.hpp"
#include "shell/core/calls/app.hpp"
#include "shell/core/platform/menu_tree.hpp"
#include "shell/core/platform/dialogs.hpp"
#include "shell/core/lifetime/task_runner.hpp"
#include "shell/core/platform/webview.hpp"
#include "shell/records/image.hpp"
#include "shell/records/window_config.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// What build_window makes a window from.
struct WindowPlan {
  WindowConfig config;
  std::vector<std::string> page_scripts;  // run in the main frame of each page, at document start
  std::string address = {};               // what the window loads: config.url resolved, by build_window
};

// A window notification. Sizes: inner (content) area; position: outer top-left corner; both in
// physical pixels.
struct WindowEvent {
  enum class Kind { Resized, Moved, CloseRequested, Destroyed, Focused, ScaleFactorChanged, ThemeChanged };
  Kind kind;
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  bool focused = false;
  bool dark = false;          // ThemeChanged: the new theme
  double scale_factor = 1;    // ScaleFactorChanged: the new factor (width and height: the inner size)
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

// What a window is at one moment, as the platform reports it. Positions and sizes in physical
// pixels: inner is the content area, outer the whole window with the window manager's frame.
struct WindowState {
  std::int32_t inner_x = 0, inner_y = 0, outer_x = 0, outer_y = 0;
  std::uint32_t inner_width = 0, inner_height = 0, outer_width = 0, outer_height = 0;
  double scale_factor = 1;
  std::string title;
  std::string theme;  // "light" or "dark"
  bool fullscreen = false, maximized = false, minimized = false, focused = false, decorated = true,
       resizable = true, maximizable = true, minimizable = true, closable = true, visible = false, enabled = true,
       always_on_top = false;
};

// A monitor: its rectangle and work area in physical pixels.
struct MonitorInfo {
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
  double scale_factor = 1;
};

// The monitors as a window sees them, and the pointer.
struct ScreenState {
  std::vector<MonitorInfo> monitors;
  std::optional<std::size_t> current;  // the monitor that holds the window (most of it)
  std::optional<std::size_t> primary;
  std::int32_t cursor_x = 0, cursor_y = 0;  // physical pixels
};

// Changes without a value.
enum class WindowChange { hide, show, unmaximize, toggle_maximize, minimize, start_dragging, destroy };
// Switches of a window.
enum class WindowFlag { always_on_top, closable, maximizable, minimizable, resizable };

using OpResult = std::expected<void, std::string>;

// The most windows, and web views (each window's own included), that the application has at
// once: each web view runs a web process of its own, some 60 MB.
inline constexpr std::size_t max_windows = 10;
inline constexpr std::size_t max_webviews = 20;

// The one text for a window that a call names and that is not there (never made, or closed):
// "no window is labelled "<label>"".
std::string no_window_text(std::string_view label);

// True when `label` is made only of letters, digits, "-", "/", ":" and "_" (and is not empty).
bool is_valid_window_label(std::string_view label);

// The address that a window or web view loads for a configured "url": an address with a scheme
// as it parses, anything else a path within the application's own content; or why it does not
// parse.
std::expected<Url, std::string> resolve_window_url(std::string_view configured);

// A window of the application. Handles are shared; releasing one does not close the window.
class Window : public std::enable_shared_from_this<Window> {
 public:
  explicit Window(std::string label);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string label;

  OpResult center();
  OpResult move(std::int32_t x, std::int32_t y);  // outer top-left corner, physical pixels
  OpResult resize(std::uint32_t width, std::uint32_t height);  // inner size, physical pixels
  OpResult set_fullscreen(bool on);
  OpResult maximize();
  OpResult reveal();
  OpResult focus();  // only a visible window that is not minimized takes focus
  OpResult unminimize();

  std::expected<bool, std::string> is_maximized();
  std::expected<bool, std::string> is_minimized();
  std::expected<bool, std::string> is_fullscreen();
  asio::awaitable<std::expected<bool, std::string>> is_maximized_async();
  asio::awaitable<std::expected<bool, std::string>> is_minimized_async();
  asio::awaitable<std::expected<bool, std::string>> is_fullscreen_async();

  // Without `geometry` the positions and sizes stay zero: asking the window system for them costs
  // round trips that a flag or the title does not need.
  std::expected<WindowState, std::string> query_state(bool geometry = true);
  std::expected<ScreenState, std::string> query_screen();
  OpResult change(WindowChange what);
  OpResult set_flag(WindowFlag flag, bool on);
  OpResult set_title(std::string title);
  // "light", "dark", or nothing for the system's.
  OpResult set_theme(std::optional<std::string> theme);
  OpResult set_icon(Image icon);  // owned pixels

  // Main thread: the window's web views, the one it was built with first; and a further one at a
  // place of its content area (the label must be valid and used by no window or web view).
  std::vector<std::shared_ptr<WebView>> webviews();
  std::expected<std::shared_ptr<WebView>, std::string> add_webview(WebViewPlan plan);

  // Main thread. Asked when the user or a page asks the window to close: true keeps the window
  // open (whoever set the guard then decides). None set: the window closes.
  void set_close_guard(std::function<bool(Window&)> guard) { close_guard_ = std::move(guard); }

  // Main thread: shows `request` modal to this window and returns at once, with what closes it
  // early; `done` gets the answer when the dialog closes (shell/core/platform/dialogs.hpp). Fails,
  // without calling `done`, for a closed window or a backend that shows no dialogs.
  std::expected<DialogCloser, std::string> show_dialog(DialogRequest request, DialogDone done);

  // Adds a handler of this window's notifications. Always a queued request, also on the main
  // thread: notifications already queued before it are not delivered to it.
  void watch_events(WindowEventHandler handler);

  // Main thread. The window's own menu bar, shown in place of the application's (null: the
  // application's); gives back the one it had.
  MenuNodeRef set_menu(MenuNodeRef menu);
  const MenuNodeRef& menu() const { return menu_; }
  // Main thread. Shows the items of `menu` as a context menu over the window's content: at `at`
  // (logical pixels from the content's top-left corner), or at the pointer.
  OpResult popup_menu(const MenuNodeRef& menu, std::optional<std::pair<double, double>> at);

 protected:
  // Main thread, on a window that still exists. An error is the backend's refusal; called from
  // another thread the caller has already been answered and the error is dropped (see above).
  virtual OpResult center_impl() = 0;
  virtual OpResult move_impl(std::int32_t x, std::int32_t y) = 0;
  virtual OpResult resize_impl(std::uint32_t width, std::uint32_t height) = 0;
  virtual OpResult set_fullscreen_impl(bool on) = 0;
  virtual OpResult maximize_impl() = 0;
  virtual OpResult reveal_impl() = 0;
  virtual OpResult focus_impl() = 0;
  virtual OpResult unminimize_impl() = 0;
  virtual std::expected<bool, std::string> is_maximized_impl() = 0;
  virtual std::expected<bool, std::string> is_minimized_impl() = 0;
  virtual std::expected<bool, std::string> is_fullscreen_impl() = 0;
  // A backend without these answers that it cannot.
  virtual std::expected<WindowState, std::string> query_state_impl(bool geometry);
  virtual std::expected<ScreenState, std::string> query_screen_impl();
  virtual OpResult change_impl(WindowChange what);
  virtual OpResult set_flag_impl(WindowFlag flag, bool on);
  virtual OpResult set_title_impl(const std::string& title);
  virtual OpResult set_theme_impl(const std::optional<std::string>& theme);
  virtual OpResult set_icon_impl(const Image& icon);
  // The menu bar to show from now on (null: none), and a context menu.
  virtual OpResult show_menu_bar_impl(const MenuNodeRef& menu);
  virtual OpResult popup_menu_impl(const MenuNodeRef& menu, std::optional<std::pair<double, double>> at);
  virtual std::expected<DialogCloser, std::string> show_dialog_impl(DialogRequest request, DialogDone done);
  virtual std::vector<std::shared_ptr<WebView>> webviews_impl() { return {}; }
  virtual std::expected<std::shared_ptr<WebView>, std::string> add_webview_impl(WebViewPlan plan);

  // For the backend, main thread: a close was asked for; true when the guard keeps the window.
  bool close_is_guarded();

  // Main thread: whether the user sees the window or can bring it back: shown, on the screen or
  // minimized where the user finds it again. A hidden window is not. Once the window is gone:
  // whether it was so when it closed. A backend that cannot tell counts every window as seen.
  virtual bool seen_by_user_impl() { return true; }

  // For the backend, main thread: hands a notification to the handlers now. A fatal stop in a
  // handler stops the loop and ends the process with status 101, skipping the exit work.
  void notify(const WindowEvent& event);
  // For the backend, any thread: the same, queued for the main thread.
  void notify_later(const WindowEvent& event);
  // For the backend, main thread: the native window is gone. The handlers get Destroyed and are
  // let go (they may hold handles of this window), and the window leaves its manager.
  void notify_destroyed();
  bool destroyed() const { return destroyed_; }

 private:
  friend class WindowManager;
  // Runs the backend's `impl` with `args` on this window on the main thread (see above).
  template <class... Params, class... Args>
  OpResult apply(OpResult (Window::*impl)(Params...), Args&&... args);
  template <class Query>
  std::expected<bool, std::string> ask(Query query);
  template <class R, class Query>
  std::expected<R, std::string> ask_for(Query query);
  template <class Query>
  asio::awaitable<std::expected<bool, std::string>> ask_async(Query query);

  std::vector<WindowEventHandler> handlers_;  // main thread only
  bool destroyed_ = false;
  std::function<void(Window&)> on_destroyed_;  // the manager's, set when it registers the window
  WindowManager* manager_ = nullptr;           // set when it registers the window
  std::function<bool(Window&)> close_guard_;   // main thread only
  MenuNodeRef menu_;                           // main thread only
};
using WindowRef = std::shared_ptr<Window>;

// The windows of the application: made through the backend, kept by label.
class WindowManager {
 public:
  WindowManager();
  virtual ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  std::expected<WindowPlan, std::string> window_from_configuration(const WindowConfig& config);
  // Makes the window on the main thread (from another thread the call waits for it). The label
  // must be valid and not in use, the "url" must resolve (resolve_window_url), and the windows
  // and web views must be fewer than their bounds.
  std::expected<WindowRef, std::string> build_window(WindowPlan plan);
  // Any thread.
  std::optional<WindowRef> find_window(std::string_view label);
  std::vector<WindowRef> list_windows();  // in creation order

  // Any thread, never the main thread's business (decoding takes time): the image in `bytes`
  // (PNG, JPEG, ICO and what else the platform's image loader reads) as RGBA pixels, or why not.
  // An image larger than `bounds` is refused (image_size_fault) before its pixels are made.
  std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes, const ImageBounds& bounds = {}) {
    return decode_image_impl(bytes, bounds);
  }

  // Main thread: the web views of all windows (in window creation order, each window's in its
  // order), one by label, and whether a window or a web view has `label`.
  std::vector<std::shared_ptr<WebView>> list_webviews();
  std::shared_ptr<WebView> find_webview(std::string_view label);
  bool label_in_use(std::string_view label);

  // Main thread: removes the cookies, storage and caches of every web view, on disk too; `done`
  // runs on the main thread when that has finished.
  void clear_browsing_data(std::function<void(std::expected<void, std::string>)> done) {
    clear_browsing_data_impl(std::move(done));
  }

  // Main thread: called with every window that build_window makes, once it is registered.
  void on_window_built(std::function<void(const WindowRef&)> fn) { built_hooks_.push_back(std::move(fn)); }

  // Main thread: called when the last window has gone.
  void on_last_window_closed(std::function<void()> fn) { last_window_closed_ = std::move(fn); }
  // Main thread: called when a window that the user saw goes and every window left is one that
  // the user does not see (seen_by_user_impl).
  void on_last_seen_window_closed(std::function<void()> fn) { last_seen_window_closed_ = std::move(fn); }

  // Main thread. The menu bar of every window that has none of its own, also of those built
  // later; gives back the one it replaced.
  MenuNodeRef set_app_menu(MenuNodeRef menu);
  const MenuNodeRef& app_menu() const { return app_menu_; }
  // Main thread. The menus changed: the windows show them anew once the current event-loop
  // callback has returned (so an item may change the menu that it is in while it is chosen).
  // The backend reports an item chosen in a window's menus to the application's MenuEvents
  // (shell/core/platform/menu_events.hpp), as every backend that shows menus does.
  void refresh_menus();

 protected:
  virtual std::expected<WindowPlan, std::string> window_from_configuration_impl(const WindowConfig& config);
  // Any thread (the image loader needs no main thread). A backend without one cannot.
  virtual std::expected<Image, std::string> decode_image_impl(std::span<const std::uint8_t> bytes,
                                                              const ImageBounds& bounds);
  // Main thread: the native window for a plan whose label is valid and free, with the address
  // to load.
  virtual std::expected<WindowRef, std::string> build_window_impl(WindowPlan plan) = 0;
  virtual void clear_browsing_data_impl(std::function<void(std::expected<void, std::string>)> done);

 private:
  void forget(Window& window);

  std::mutex mutex_;  // the windows change on the main thread only, and are read from any thread
  std::map<std::string, WindowRef, std::less<>> windows_;
  std::vector<std::string> order_;
  std::function<void()> last_window_closed_;
  std::function<void()> last_seen_window_closed_;
  std::vector<std::function<void(const WindowRef&)>> built_hooks_;  // main thread only
  MenuNodeRef app_menu_;                                            // main thread only
  bool refresh_queued_ = false;                                     // main thread only
  std::shared_ptr<void> alive_ = std::make_shared<int>();           // for queued work that outlives it
};

// The window operations that the application's set-up names (they fail for a missing window or
// manager). The shell's own parts hold a window and call its members.
std::expected<WindowPlan, std::string> window_from_configuration(const AppHandle&, const WindowConfig&);
void add_page_script(WindowPlan& plan, std::string_view script);
std::expected<WindowRef, std::string> build_window(const AppHandle&, WindowPlan plan);
std::optional<WindowRef> find_window(const AppHandle&, std::string_view label);
std::vector<WindowRef> list_windows(const AppHandle&);

OpResult center_window(const WindowRef&);
OpResult move_window(const WindowRef&, std::int32_t x, std::int32_t y);
OpResult resize_window(const WindowRef&, std::uint32_t width, std::uint32_t height);
OpResult set_window_fullscreen(const WindowRef&, bool on);
OpResult maximize_window(const WindowRef&);
OpResult reveal_window(const WindowRef&);
OpResult focus_window(const WindowRef&);
OpResult unminimize_window(const WindowRef&);
std::expected<bool, std::string> query_maximized(const WindowRef&);
std::expected<bool, std::string> query_minimized(const WindowRef&);
std::expected<bool, std::string> query_fullscreen(const WindowRef&);
// From a task: the same queries, awaited.
asio::awaitable<std::expected<bool, std::string>> query_maximized_async(WindowRef);
asio::awaitable<std::expected<bool, std::string>> query_minimized_async(WindowRef);
asio::awaitable<std::expected<bool, std::string>> query_fullscreen_async(WindowRef);
void watch_window_events(const WindowRef&, WindowEventHandler handler);

}  // namespace shell
