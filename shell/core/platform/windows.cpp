/*
 * Implements the core side of windows and the window manager. Each public Window operation reaches
 * its backend `*_impl` on the main thread. apply runs the operation at once when called there, and
 * otherwise posts it and returns without the backend's result. ask, ask_for and ask_async run a
 * query there and bring back its answer. All of them do nothing for a window whose
 * notify_destroyed has run. WindowManager checks each new window's label, limits and address,
 * keeps the built windows by label in creation order under `mutex_`, drops each one when the
 * backend reports its end, and calls the last-window callbacks. The free functions at the end take
 * an application or a window handle and answer "no window backend runs" when the handle is empty.
 */
#include "shell/core/platform/windows.hpp"

#include "shell/core/lifetime/fatal.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/platform/schemes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace shell {
namespace {
const std::string no_backend = "no window backend runs";

// For example, at_bound(max_windows, "windows") gives "the application has <max_windows> windows,
// the most it may have".
std::string at_bound(std::size_t bound, std::string_view things) {
  return "the application has " + std::to_string(bound) + " " + std::string(things) + ", the most it may have";
}
}  // namespace

std::string no_window_text(std::string_view label) {
  return "no window is labelled \"" + std::string(label) + "\"";
}

// Empty labels and any byte outside the listed set are refused: "main-2" and "docs/a:b" pass, "my
// window" does not.
bool is_valid_window_label(std::string_view label) {
  if (label.empty()) return false;
  return std::all_of(label.begin(), label.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::expected<Url, std::string> resolve_window_url(std::string_view configured) {
  // Decided as the URL parser reads the text (blanks trimmed, tabs and newlines dropped), so that
  // what is taken for a path is never an address once parsed. An address with a scheme is
  // absolute (http and https from the network, any other scheme one of the shell's).
  if (has_scheme(configured)) return parse_url(configured);
  // Anything else is a path within the application's own content: past the blanks that the
  // parser trims, slashes (and the tabs and newlines that it drops among them) say nothing more.
  std::size_t start = 0;
  while (start < configured.size() && static_cast<unsigned char>(configured[start]) <= 0x20) ++start;
  while (start < configured.size() && std::string_view("/\t\n\r").find(configured[start]) != std::string_view::npos)
    ++start;
  return parse_url(std::string(app_content_scheme) + "://" + app_content_host + "/" +
                   std::string(configured.substr(start)));
}

// --- Window ---

Window::Window(std::string l) : label(std::move(l)) {}
Window::~Window() = default;

template <class... Params, class... Args>
OpResult Window::apply(OpResult (Window::*impl)(Params...), Args&&... args) {
  // On the main thread this returns the backend's result, or success for a window that is already
  // gone. From another thread, the arguments are copied into the task, the backend's result is
  // discarded, and what run_on_main returns is passed on.
  if (on_main_thread()) return destroyed_ ? OpResult{} : (this->*impl)(args...);
  std::weak_ptr<Window> weak = weak_from_this();
  return run_on_main([weak, impl, ... args = std::forward<Args>(args)] {
    if (auto w = weak.lock(); w && !w->destroyed_) (void)((*w).*impl)(args...);
  });
}

template <class Query>
std::expected<bool, std::string> Window::ask(Query query) {
  std::weak_ptr<Window> weak = weak_from_this();
  // The label is copied into the task, so the error text can still name a window that has already
  // been freed.
  auto answer = call_on_main([weak, label = label, query = std::move(query)]() -> std::expected<bool, std::string> {
    auto w = weak.lock();
    if (!w || w->destroyed_) return std::unexpected(no_window_text(label));
    return query(*w);
  });
  // An error from call_on_main itself is passed on as it stands.
  if (!answer) return std::unexpected(answer.error());
  return *answer;
}

template <class Query>
asio::awaitable<std::expected<bool, std::string>> Window::ask_async(Query query) {
  std::weak_ptr<Window> weak = weak_from_this();
  auto ask = [weak, label = label, query = std::move(query)]() -> std::expected<bool, std::string> {
    auto w = weak.lock();
    if (!w || w->destroyed_) return std::unexpected(no_window_text(label));
    return query(*w);
  };
  // Like ask, but the coroutine is suspended while the query waits for the main thread.
  auto answer = co_await call_on_main_async(std::move(ask));
  if (!answer) co_return std::unexpected(answer.error());
  co_return *answer;
}

OpResult Window::center() {
  return apply(&Window::center_impl);
}
OpResult Window::move(std::int32_t x, std::int32_t y) {
  return apply(&Window::move_impl, x, y);
}
OpResult Window::resize(std::uint32_t width, std::uint32_t height) {
  return apply(&Window::resize_impl, width, height);
}
OpResult Window::set_fullscreen(bool on) {
  return apply(&Window::set_fullscreen_impl, on);
}
OpResult Window::maximize() {
  return apply(&Window::maximize_impl);
}
OpResult Window::reveal() {
  return apply(&Window::reveal_impl);
}
OpResult Window::focus() {
  return apply(&Window::focus_impl);
}
OpResult Window::unminimize() {
  return apply(&Window::unminimize_impl);
}
std::expected<bool, std::string> Window::is_maximized() {
  return ask([](Window& w) { return w.is_maximized_impl(); });
}
std::expected<bool, std::string> Window::is_minimized() {
  return ask([](Window& w) { return w.is_minimized_impl(); });
}
std::expected<bool, std::string> Window::is_fullscreen() {
  return ask([](Window& w) { return w.is_fullscreen_impl(); });
}

template <class R, class Query>
std::expected<R, std::string> Window::ask_for(Query query) {
  std::weak_ptr<Window> weak = weak_from_this();
  // The same as ask, for answers of any type. The answer is moved out, not copied.
  auto answer = call_on_main([weak, label = label, query = std::move(query)]() -> std::expected<R, std::string> {
    auto w = weak.lock();
    if (!w || w->destroyed_) return std::unexpected(no_window_text(label));
    return query(*w);
  });
  if (!answer) return std::unexpected(answer.error());
  return std::move(*answer);
}

std::expected<WindowState, std::string> Window::query_state(bool geometry) {
  return ask_for<WindowState>([geometry](Window& w) { return w.query_state_impl(geometry); });
}
std::expected<ScreenState, std::string> Window::query_screen() {
  return ask_for<ScreenState>([](Window& w) { return w.query_screen_impl(); });
}
OpResult Window::change(WindowChange what) {
  return apply(&Window::change_impl, what);
}
OpResult Window::set_flag(WindowFlag flag, bool on) {
  return apply(&Window::set_flag_impl, flag, on);
}
OpResult Window::set_title(std::string title) {
  return apply(&Window::set_title_impl, std::move(title));
}
OpResult Window::set_icon(Image icon) {
  return apply(&Window::set_icon_impl, std::move(icon));
}
OpResult Window::set_theme(std::optional<std::string> theme) {
  return apply(&Window::set_theme_impl, std::move(theme));
}

namespace {
const std::string cannot = "the window backend cannot do this";
}
// The defaults for a backend without these operations: each answers with `cannot`.
std::expected<WindowState, std::string> Window::query_state_impl(bool) { return std::unexpected(cannot); }
std::expected<ScreenState, std::string> Window::query_screen_impl() { return std::unexpected(cannot); }
OpResult Window::change_impl(WindowChange) { return std::unexpected(cannot); }
OpResult Window::set_flag_impl(WindowFlag, bool) { return std::unexpected(cannot); }
OpResult Window::set_title_impl(const std::string&) { return std::unexpected(cannot); }
OpResult Window::set_theme_impl(const std::optional<std::string>&) { return std::unexpected(cannot); }
OpResult Window::set_icon_impl(const Image&) { return std::unexpected(cannot); }
OpResult Window::show_menu_bar_impl(const MenuNodeRef&) { return std::unexpected(cannot); }
OpResult Window::popup_menu_impl(const MenuNodeRef&, std::optional<std::pair<double, double>>) {
  return std::unexpected(cannot);
}

MenuNodeRef Window::set_menu(MenuNodeRef menu) {
  SHELL_MAIN_THREAD_ONLY();
  // Only stores the menu and returns the previous one. refresh_menus is what hands `menu_` to
  // show_menu_bar_impl.
  std::swap(menu_, menu);
  return menu;
}

OpResult Window::popup_menu(const MenuNodeRef& menu, std::optional<std::pair<double, double>> at) {
  SHELL_MAIN_THREAD_ONLY();
  if (destroyed_) return std::unexpected(no_window_text(label));
  return popup_menu_impl(menu, at);
}

std::expected<DialogCloser, std::string> Window::show_dialog_impl(DialogRequest, DialogDone) {
  return std::unexpected(cannot);
}

std::expected<DialogCloser, std::string> Window::show_dialog(DialogRequest request, DialogDone done) {
  SHELL_MAIN_THREAD_ONLY();
  if (destroyed_) return std::unexpected(no_window_text(label));
  return show_dialog_impl(std::move(request), std::move(done));
}

std::expected<std::shared_ptr<WebView>, std::string> Window::add_webview_impl(WebViewPlan) {
  return std::unexpected(cannot);
}

std::vector<std::shared_ptr<WebView>> Window::webviews() {
  SHELL_MAIN_THREAD_ONLY();
  if (destroyed_) return {};
  return webviews_impl();
}

std::expected<std::shared_ptr<WebView>, std::string> Window::add_webview(WebViewPlan plan) {
  SHELL_MAIN_THREAD_ONLY();
  if (destroyed_) return std::unexpected(no_window_text(label));
  // Web view labels follow the same rule as window labels.
  if (!is_valid_window_label(plan.label))
    return std::unexpected("web view labels may hold only letters, digits, \"-\", \"/\", \":\" and \"_\"; \"" +
                           plan.label + "\" does not");
  // label_in_use looks at windows and at web views, so a web view cannot take a window's label
  // either. A window without a manager skips this check and the next.
  if (manager_ && manager_->label_in_use(plan.label))
    return std::unexpected("the label \"" + plan.label + "\" is already in use");
  // The limit counts the web views of every window the manager lists, not just this one.
  if (manager_ && manager_->list_webviews().size() >= max_webviews)
    return std::unexpected(at_bound(max_webviews, "web views"));
  return add_webview_impl(std::move(plan));
}

bool Window::close_is_guarded() {
  if (!close_guard_) return false;
  // Calling a copy keeps the running function alive even if it assigns a new close_guard_.
  auto guard = close_guard_;  // the guard may replace itself
  return guard(*this);
}

asio::awaitable<std::expected<bool, std::string>> Window::is_maximized_async() {
  return ask_async([](Window& w) { return w.is_maximized_impl(); });
}
asio::awaitable<std::expected<bool, std::string>> Window::is_minimized_async() {
  return ask_async([](Window& w) { return w.is_minimized_impl(); });
}
asio::awaitable<std::expected<bool, std::string>> Window::is_fullscreen_async() {
  return ask_async([](Window& w) { return w.is_fullscreen_impl(); });
}

void Window::watch_events(WindowEventHandler handler) {
  std::weak_ptr<Window> weak = weak_from_this();
  // Posted so that `handlers_` is touched only on the main thread. A handler registered after the
  // window's end is dropped.
  post_to_main([weak, handler = std::move(handler)]() mutable {
    if (auto w = weak.lock(); w && !w->destroyed_) w->handlers_.push_back(std::move(handler));
  });
}

void Window::notify(const WindowEvent& event) {
  SHELL_MAIN_THREAD_ONLY();
  // Handlers may register further handlers; iterate over a copy.
  auto handlers = handlers_;
  for (auto& h : handlers) {
    try {
      h(event);
    } catch (const FatalStop& stop) {
      // A fatal stop inside a window notification stops the loop and ends the process,
      // skipping the exit work.
      std::fprintf(stderr, "%s\n", stop.message.c_str());
      std::fflush(stderr);
      // std::_Exit runs no atexit work and flushes no streams, so stderr is flushed by hand first;
      // the process ends with status 101.
      std::_Exit(101);
    }
  }
}

void Window::notify_later(const WindowEvent& event) {
  std::weak_ptr<Window> weak = weak_from_this();
  // The event is copied into the task, because the caller's object may be gone before the task
  // runs.
  post_to_main([weak, event] {
    if (auto w = weak.lock(); w && !w->destroyed_) w->notify(event);
  });
}

void Window::notify_destroyed() {
  SHELL_MAIN_THREAD_ONLY();
  if (destroyed_) return;
  destroyed_ = true;
  auto self = shared_from_this();  // the manager lets go of its handle below
  notify(WindowEvent{WindowEvent::Kind::Destroyed});
  // Cleared after the Destroyed event, so no handler outlives the window's last notification.
  handlers_.clear();
  // Moved out so that it runs only once. It calls forget, which erases the manager's handle;
  // `self` keeps this object alive until the function returns.
  if (auto on_destroyed = std::move(on_destroyed_)) on_destroyed(*this);
}

// --- WindowManager ---

WindowManager::WindowManager() = default;
WindowManager::~WindowManager() = default;

std::expected<WindowPlan, std::string> WindowManager::window_from_configuration(const WindowConfig& config) {
  return window_from_configuration_impl(config);
}

std::expected<WindowPlan, std::string> WindowManager::window_from_configuration_impl(const WindowConfig& config) {
  // Without a backend override, the plan is the configuration unchanged, with its other member
  // empty.
  return WindowPlan{config, {}};
}

std::expected<Image, std::string> WindowManager::decode_image_impl(std::span<const std::uint8_t>, const ImageBounds&) {
  return std::unexpected("no image loader runs");
}

std::expected<WindowRef, std::string> WindowManager::build_window(WindowPlan plan) {
  // The whole build runs on the main thread. It checks, in order: a valid label, no existing
  // window with that label, the window limit, the web view limit, no web view already using the
  // label, and a parsable address. Only a window the backend has built is registered.
  auto built = call_on_main([this, plan = std::move(plan)]() mutable -> std::expected<WindowRef, std::string> {
    const std::string label = plan.config.label;
    if (!is_valid_window_label(label))
      return std::unexpected("window labels may hold only letters, digits, \"-\", \"/\", \":\" and \"_\"; \"" +
                             label + "\" does not");
    {
      std::lock_guard lock(mutex_);
      if (windows_.contains(label)) return std::unexpected("a window labelled \"" + label + "\" already exists");
      if (windows_.size() >= max_windows) return std::unexpected(at_bound(max_windows, "windows"));
    }
    // The lock is released first, because list_webviews takes it again through list_windows.
    if (list_webviews().size() >= max_webviews) return std::unexpected(at_bound(max_webviews, "web views"));
    // The window's web view takes its label, which no other web view may have.
    if (find_webview(label)) return std::unexpected("a web view labelled \"" + label + "\" already exists");
    auto address = resolve_window_url(plan.config.url);
    if (!address) return std::unexpected("the address \"" + plan.config.url + "\" does not parse: " + address.error());
    plan.address = address->href();
    auto window = build_window_impl(std::move(plan));
    if (!window) return window;
    (*window)->on_destroyed_ = [this](Window& w) { forget(w); };
    (*window)->manager_ = this;
    {
      std::lock_guard lock(mutex_);
      windows_.emplace(label, *window);
      order_.push_back(label);
    }
    // The hooks run after registration, so they can already find the new window by its label.
    for (auto& hook : built_hooks_) hook(*window);
    return window;
  });
  if (!built) return std::unexpected(built.error());
  return std::move(*built);
}

std::optional<WindowRef> WindowManager::find_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<WindowRef> WindowManager::list_windows() {
  std::vector<WindowRef> out;
  std::lock_guard lock(mutex_);
  // `order_` gives creation order. The map only supplies the handle for each label.
  for (const auto& label : order_)
    if (auto it = windows_.find(label); it != windows_.end()) out.push_back(it->second);
  return out;
}

std::vector<std::shared_ptr<WebView>> WindowManager::list_webviews() {
  // Main thread only, because each window's webviews() requires it.
  SHELL_MAIN_THREAD_ONLY();
  std::vector<std::shared_ptr<WebView>> out;
  for (const auto& w : list_windows())
    for (auto& v : w->webviews()) out.push_back(std::move(v));
  return out;
}

std::shared_ptr<WebView> WindowManager::find_webview(std::string_view label) {
  for (auto& v : list_webviews())
    if (v->label == label) return v;
  return nullptr;
}

bool WindowManager::label_in_use(std::string_view label) {
  return find_window(label).has_value() || find_webview(label) != nullptr;
}

void WindowManager::clear_browsing_data_impl(std::function<void(std::expected<void, std::string>)> done) {
  done(std::unexpected("the window backend cannot do this"));
}

void WindowManager::forget(Window& w) {
  std::vector<WindowRef> left;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(w.label);
    // A window is erased only if the entry under its label is that same object, so a different
    // window registered under the label stays.
    if (it != windows_.end() && it->second.get() == &w) windows_.erase(it);
    std::erase(order_, w.label);
    for (const auto& [label, window] : windows_) left.push_back(window);
  }
  // When no window is left, only last_window_closed_ runs, and the seen-window callback is not
  // called.
  if (left.empty()) {
    if (last_window_closed_) last_window_closed_();
    return;
  }
  // Asked outside the lock: the backend may look up windows itself.
  if (!last_seen_window_closed_ || !w.seen_by_user_impl()) return;
  // Any other live window that the user has seen means the user can still reach the application.
  for (const auto& other : left)
    if (!other->destroyed_ && other->seen_by_user_impl()) return;
  last_seen_window_closed_();
}

MenuNodeRef WindowManager::set_app_menu(MenuNodeRef menu) {
  SHELL_MAIN_THREAD_ONLY();
  std::swap(app_menu_, menu);
  // Shows the new application menu in every window without its own menu, and returns the previous
  // one.
  refresh_menus();
  return menu;
}

void WindowManager::refresh_menus() {
  SHELL_MAIN_THREAD_ONLY();
  // Calls made before the queued refresh runs are merged into that single refresh. The weak
  // `alive` handle lets the task return without touching the manager if the manager has been
  // destroyed.
  if (refresh_queued_) return;
  refresh_queued_ = true;
  post_to_main([this, alive = std::weak_ptr<void>(alive_)] {
    if (alive.expired()) return;
    refresh_queued_ = false;
    for (const auto& w : list_windows())
      if (!w->destroyed_) (void)w->show_menu_bar_impl(w->menu_ ? w->menu_ : app_menu_);
  });
}

// --- the application's window operations ---

std::expected<WindowPlan, std::string> window_from_configuration(const AppHandle& app, const WindowConfig& c) {
  // An empty application handle and an application without a window manager both give
  // `no_backend`.
  if (!app || !app->windows) return std::unexpected(no_backend);
  return app->windows->window_from_configuration(c);
}

void add_page_script(WindowPlan& plan, std::string_view script) { plan.page_scripts.emplace_back(script); }

std::expected<WindowRef, std::string> build_window(const AppHandle& app, WindowPlan plan) {
  if (!app || !app->windows) return std::unexpected(no_backend);
  return app->windows->build_window(std::move(plan));
}

std::optional<WindowRef> find_window(const AppHandle& app, std::string_view label) {
  if (!app || !app->windows) return std::nullopt;
  return app->windows->find_window(label);
}

std::vector<WindowRef> list_windows(const AppHandle& app) {
  if (!app || !app->windows) return {};
  return app->windows->list_windows();
}

namespace {
// Runs a member operation on a window handle; a missing handle is an error.
template <class R, class... Params, class... Args>
std::expected<R, std::string> on_window(const WindowRef& w, std::expected<R, std::string> (Window::*op)(Params...),
                                        Args... args) {
  // An empty window handle gives the same text as a missing backend.
  if (!w) return std::unexpected(no_backend);
  return ((*w).*op)(args...);
}
}  // namespace

OpResult center_window(const WindowRef& w) { return on_window(w, &Window::center); }
OpResult move_window(const WindowRef& w, std::int32_t x, std::int32_t y) { return on_window(w, &Window::move, x, y); }
OpResult resize_window(const WindowRef& w, std::uint32_t width, std::uint32_t height) {
  return on_window(w, &Window::resize, width, height);
}
OpResult set_window_fullscreen(const WindowRef& w, bool on) { return on_window(w, &Window::set_fullscreen, on); }
OpResult maximize_window(const WindowRef& w) { return on_window(w, &Window::maximize); }
OpResult reveal_window(const WindowRef& w) { return on_window(w, &Window::reveal); }
OpResult focus_window(const WindowRef& w) { return on_window(w, &Window::focus); }
OpResult unminimize_window(const WindowRef& w) { return on_window(w, &Window::unminimize); }
std::expected<bool, std::string> query_maximized(const WindowRef& w) { return on_window(w, &Window::is_maximized); }
std::expected<bool, std::string> query_minimized(const WindowRef& w) { return on_window(w, &Window::is_minimized); }
std::expected<bool, std::string> query_fullscreen(const WindowRef& w) { return on_window(w, &Window::is_fullscreen); }

namespace {
// The handle is taken by value, so it keeps the window alive while the coroutine is suspended.
asio::awaitable<std::expected<bool, std::string>> ask_window(WindowRef w,
                                                             asio::awaitable<std::expected<bool, std::string>> (Window::*query)()) {
  if (!w) co_return std::unexpected(no_backend);
  auto answer = co_await ((*w).*query)();
  co_return answer;
}
}  // namespace

asio::awaitable<std::expected<bool, std::string>> query_maximized_async(WindowRef w) {
  return ask_window(std::move(w), &Window::is_maximized_async);
}
asio::awaitable<std::expected<bool, std::string>> query_minimized_async(WindowRef w) {
  return ask_window(std::move(w), &Window::is_minimized_async);
}
asio::awaitable<std::expected<bool, std::string>> query_fullscreen_async(WindowRef w) {
  return ask_window(std::move(w), &Window::is_fullscreen_async);
}

void watch_window_events(const WindowRef& w, WindowEventHandler handler) {
  // An empty handle is ignored, without any error.
  if (w) w->watch_events(std::move(handler));
}

}  // namespace shell
