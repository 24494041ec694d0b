// The built-in "window" page service: the queries and changes of a window, named by label and
// defaulting to the caller's own; the window's notifications as events to the page listeners of
// its web views; and the close request that such a page may refuse.

#include "shell/core/bytes/json_text.hpp"
#include "shell/base/try.hpp"
#include "shell/core/calls/events.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/services/common/geometry.hpp"
#include "shell/services/common/images.hpp"
#include "shell/services/common/labels.hpp"
#include "shell/services/common/named_window.hpp"
#include "shell/services/common/new_window.hpp"
#include "shell/services/common/place_args.hpp"
#include "shell/services/window/window_events.hpp"
#include "shell/services/window/window_service.hpp"

#include <chrono>
#include <map>
#include <mutex>

namespace shell {
namespace {

namespace geo = window_geometry;

// The label is read into a NamedWindow, whose window the commands below act on.
struct LabelArgs {
  NamedWindow label;
  static constexpr auto fields() { return std::tuple{field("label", &LabelArgs::label)}; }
};

// A command that no window of this platform answers: the label is not looked at.
struct UnansweredArgs {
  // Optional and never read, so a call with or without a label gets the same refusal.
  std::optional<std::string> label;
  static constexpr auto fields() { return std::tuple{field("label", &UnansweredArgs::label)}; }
};

// The flag value that every flag_change row passes to Window::set_flag for the named window.
struct FlagArgs {
  NamedWindow label;
  bool value = false;
  static constexpr auto fields() { return std::tuple{field("label", &FlagArgs::label), field("value", &FlagArgs::value)}; }
};

struct TitleArgs {
  NamedWindow label;
  WindowTitle value;
  static constexpr auto fields() { return std::tuple{field("label", &TitleArgs::label), field("value", &TitleArgs::value)}; }
};

struct IconArgs {
  NamedWindow label;
  ImageArgument value;
  static constexpr auto fields() { return std::tuple{field("label", &IconArgs::label), field("value", &IconArgs::value)}; }
};

// A point in the coordinates that geo::monitor_at takes; both coordinates start at 0.
struct PointArgs {
  double x = 0, y = 0;
  static constexpr auto fields() { return std::tuple{field("x", &PointArgs::x), field("y", &PointArgs::y)}; }
};

// Prefixes the backend's error with the window's label: an error "gone" for the label main
// becomes: the window "main": gone.
template <class T>
CommandResult failed(const std::string& label, const std::expected<T, std::string>& r) {
  return std::unexpected("the window \"" + label + "\": " + r.error());
}

// Queries the window's state, including geometry only when asked, and turns it into the page's
// answer with `answer`. A failed query becomes a labelled error instead.
CommandResult with_state(const WindowRef& w, nlohmann::json (*answer)(const WindowState&), bool geometry) {
  auto st = w->query_state(geometry);
  if (!st) return failed(w->label, st);
  return answer(*st);
}

// Each pair of answer function and geometry flag gives its own plain function, which a row can
// point at.
template <nlohmann::json (*Answer)(const WindowState&), bool Geometry>
CommandResult state_query(PageCall&, const LabelArgs& a) {
  return with_state(a.label.window, Answer, Geometry);
}

// Reads one boolean member of the state, so one template serves all the is_* rows.
template <bool WindowState::*Flag>
nlohmann::json flag_of(const WindowState& s) {
  return s.*Flag;
}
nlohmann::json inner_position(const WindowState& s) { return {{"x", s.inner_x}, {"y", s.inner_y}}; }
nlohmann::json outer_position(const WindowState& s) { return {{"x", s.outer_x}, {"y", s.outer_y}}; }
nlohmann::json inner_size(const WindowState& s) { return {{"width", s.inner_width}, {"height", s.inner_height}}; }
nlohmann::json outer_size(const WindowState& s) { return {{"width", s.outer_width}, {"height", s.outer_height}}; }
nlohmann::json scale_factor(const WindowState& s) { return s.scale_factor; }
nlohmann::json title(const WindowState& s) { return s.title; }
nlohmann::json theme(const WindowState& s) { return s.theme; }

// A query of positions or sizes asks for the geometry; the others do without it.
// A Window object stands for a window by its label (window.js declares the class); its methods
// send it, and the one of getCurrentWindow() none.
constexpr PageEntry method{.of = "Window"};

// Geometry defaults to false; only the rows for inner and outer position and size pass true.
template <auto Answer, bool Geometry = false>
constexpr CommandRow query_row(std::string_view name) {
  return command<&state_query<Answer, Geometry>>(name, method);
}

// The monitors and the pointer, as the calling window sees them.
CommandResult with_screen(const PageCall& call, const std::function<nlohmann::json(const ScreenState&)>& answer) {
  auto w = SHELL_TRY(calling_window(call));
  auto screen = w->query_screen();
  if (!screen) return failed(w->label, screen);
  return answer(*screen);
}

CommandResult window_current_monitor(PageCall& call, const NoArguments&) {
  return with_screen(call, [](const ScreenState& s) { return geo::monitor_json_or_null(s.monitors, s.current); });
}
CommandResult window_primary_monitor(PageCall& call, const NoArguments&) {
  return with_screen(call, [](const ScreenState& s) { return geo::monitor_json_or_null(s.monitors, s.primary); });
}
CommandResult window_available_monitors(PageCall& call, const NoArguments&) {
  return with_screen(call, [](const ScreenState& s) {
    auto list = nlohmann::json::array();
    for (const auto& m : s.monitors) list.push_back(geo::monitor_json(m));
    return list;
  });
}
// The lambda captures the arguments by reference; this is sound because it runs inside
// with_screen, before the call returns.
CommandResult window_monitor_from_point(PageCall& call, const PointArgs& a) {
  return with_screen(call, [&](const ScreenState& s) {
    return geo::monitor_json_or_null(s.monitors, geo::monitor_at(s.monitors, a.x, a.y));
  });
}
CommandResult window_cursor_position(PageCall& call, const NoArguments&) {
  return with_screen(call, [](const ScreenState& s) { return nlohmann::json{{"x", s.cursor_x}, {"y", s.cursor_y}}; });
}

CommandResult window_get_all_windows(PageCall& call, const NoArguments&) {
  auto labels = nlohmann::json::array();
  // The answer is the list of labels, in the order list_windows gives them.
  for (const auto& w : list_windows(call.app)) labels.push_back(w->label);
  return labels;
}

// Always fails; the rows that use it never look at their arguments.
CommandResult not_on_this_platform(std::string_view what) {
  return std::unexpected(std::string(what) + " is not available on this platform");
}
CommandResult window_activity_name(PageCall&, const UnansweredArgs&) { return not_on_this_platform("the activity name"); }
CommandResult window_scene_identifier(PageCall&, const UnansweredArgs&) {
  return not_on_this_platform("the scene identifier");
}

// A successful change answers null to the page; a failure carries the labelled error.
CommandResult done(const std::string& label, const OpResult& r) {
  if (!r) return failed(label, r);
  return nullptr;
}

// A change of the named window: its operation `op` with `values`, answered with what the backend
// answered (the rows run on the main thread, where the operation is carried out within the call).
template <class... Params, class... Values>
CommandResult change(const NamedWindow& w, OpResult (Window::*op)(Params...), Values&&... values) {
  // Calls the member function on the window that the NamedWindow refers to, forwarding `values` as
  // its parameters, and turns its OpResult into the page's answer.
  return done(w->label, ((*w).*op)(std::forward<Values>(values)...));
}

// Each WindowChange value gives its own function, so hide, show, minimize and the other plain
// changes share this body.
template <WindowChange What>
CommandResult simple_change(PageCall&, const LabelArgs& a) {
  return change(a.label, &Window::change, What);
}

// Each WindowFlag gives its own function, passing the flag and the call's value to set_flag.
template <WindowFlag Flag>
CommandResult flag_change(PageCall&, const FlagArgs& a) {
  return change(a.label, &Window::set_flag, Flag, a.value);
}

CommandResult window_center(PageCall&, const LabelArgs& a) {
  return change(a.label, &Window::center);
}
CommandResult window_maximize(PageCall&, const LabelArgs& a) {
  return change(a.label, &Window::maximize);
}
CommandResult window_unminimize(PageCall&, const LabelArgs& a) {
  return change(a.label, &Window::unminimize);
}
CommandResult window_set_focus(PageCall&, const LabelArgs& a) {
  return change(a.label, &Window::focus);
}
CommandResult window_set_fullscreen(PageCall&, const FlagArgs& a) {
  return change(a.label, &Window::set_fullscreen, a.value);
}
// The image was read (decoded, scaled) off the main thread; the row runs on it, so that a refusal
// of the backend is the page's answer.
CommandResult window_set_icon(PageCall&, const IconArgs& a) {
  // The pixels are copied into a new Image with the same width and height, leaving the argument's
  // image untouched.
  const Image& icon = *a.value.image;
  auto pixels = icon.bytes();
  return change(a.label, &Window::set_icon,
                Image{std::vector<std::uint8_t>(pixels.begin(), pixels.end()), icon.width, icon.height});
}

CommandResult window_set_title(PageCall&, const TitleArgs& a) {
  return change(a.label, &Window::set_title, a.value.value);
}

// The double click on the title area of an undecorated window: only a window that may be
// resized and maximized changes.
CommandResult window_internal_toggle_maximize(PageCall&, const LabelArgs& a) {
  const WindowRef& w = a.label.window;
  auto st = w->query_state(false);
  if (!st) return failed(w->label, st);
  // A window that may not be resized or maximized answers null without toggling, so the page sees
  // no error.
  if (!st->resizable || !st->maximizable) return nullptr;
  return done(w->label, w->change(WindowChange::toggle_maximize));
}

CommandResult window_set_position(PageCall&, const PositionArgsOf<NamedWindow>& a) {
  // The state is queried without geometry because only its scale factor is needed;
  // checked_position uses it with the unit to check x and y before the move.
  const auto unit = geo::unit_of(a.unit);
  const WindowRef& w = a.label.window;
  auto st = w->query_state(false);
  if (!st) return failed(w->label, st);
  auto at = geo::checked_position(a.x, a.y, unit, st->scale_factor);
  // A rejected position is reported with the window's label, in the same form that failed gives.
  if (!at) return std::unexpected("the window \"" + w->label + "\": " + at.error());
  return done(w->label, w->move(at->first, at->second));
}

CommandResult window_set_size(PageCall&, const SizeArgsOf<NamedWindow>& a) {
  const auto unit = geo::unit_of(a.unit);
  const WindowRef& w = a.label.window;
  auto st = w->query_state(false);
  if (!st) return failed(w->label, st);
  // The monitors also go to checked_size, so both the state and the screen must be readable before
  // any resize happens.
  auto screen = w->query_screen();
  if (!screen) return failed(w->label, screen);
  auto size = geo::checked_size(a.width, a.height, unit, st->scale_factor, screen->monitors);
  if (!size) return std::unexpected("the window \"" + w->label + "\": " + size.error());
  return done(w->label, w->resize(size->first, size->second));
}

// The service: the rows above, and the close requests that wait for a page's answer.
class WindowService final : public Service {
 public:
  // The close requests exist from construction on, so close and destroy can use them even if
  // initialise returns early. With no app set, ask answers false and close destroys at once.
  explicit WindowService(WindowServiceTimer timer) : Service("window"), requests_(std::make_shared<CloseRequests>(std::move(timer))) {}
  std::span<const CommandRow> commands() const override;

  std::expected<void, std::string> initialise(const AppHandle& app) override {
    // Without windows or events there is nothing to forward, and initialise still succeeds.
    if (!app || !app->windows || !app->events) return {};
    std::weak_ptr<App> weak_app = app;
    // The copies held by the callbacks keep the requests alive independently of the service.
    auto requests = requests_;
    requests->app = weak_app;
    // Each window announced through on_window_built after this point gets its events forwarded and
    // its close guard installed.
    app->windows->on_window_built([weak_app, requests](const WindowRef& w) { forward_window_events(weak_app, requests, w); });
    // Refusals arrive as application events; refused matches them by label and id, and the first
    // handler parameter is ignored.
    auto listening = app->events->listen(close_refused_event, [requests](std::uint64_t, const std::string& payload) {
      requests->refused(payload);
    });
    if (!listening) return std::unexpected(listening.error());
    return {};
  }

  const std::shared_ptr<CloseRequests>& requests() const { return requests_; }

 private:
  std::shared_ptr<CloseRequests> requests_;
};

// Closing through a page command goes through the same request as the close guard, so a listening
// page can refuse it too.
CommandResult window_close(WindowService& self, PageCall&, const LabelArgs& a) {
  const WindowRef& w = a.label.window;
  if (self.requests()->ask(w)) return nullptr;  // the page decides, or the bound passes
  return done(w->label, w->change(WindowChange::destroy));
}

CommandResult window_destroy(WindowService& self, PageCall&, const LabelArgs& a) {
  const WindowRef& w = a.label.window;
  // Forgetting first means a pending timer finds no matching id and a later refusal does nothing.
  self.requests()->forget(w->label);
  return done(w->label, w->change(WindowChange::destroy));
}

// Rows whose entry is `method` are methods of the page's Window class; the monitor, cursor and
// window-list rows have no entry. The rows are sorted by name.
constexpr CommandRow rows[] = {
    command<&window_activity_name>("activity_name", method),
    command<&window_available_monitors>("available_monitors"),
    command<&window_center>("center", method),
    command<&window_close>("close", method),
    // A new window from the members of a window configuration ("url", "title", "width", ...).
    command<&create_window_for_page>("create", {.name = "Window.create", .answer = "Window"}),
    command<&window_current_monitor>("current_monitor"),
    command<&window_cursor_position>("cursor_position"),
    command<&window_destroy>("destroy", method),
    command<&window_get_all_windows>("get_all_windows", {.answer = "Window[]"}),
    command<&simple_change<WindowChange::hide>>("hide", method),
    query_row<&inner_position, true>("inner_position"),
    query_row<&inner_size, true>("inner_size"),
    command<&window_internal_toggle_maximize>("internal_toggle_maximize", method),
    query_row<&flag_of<&WindowState::always_on_top>>("is_always_on_top"),
    query_row<&flag_of<&WindowState::closable>>("is_closable"),
    query_row<&flag_of<&WindowState::decorated>>("is_decorated"),
    query_row<&flag_of<&WindowState::enabled>>("is_enabled"),
    query_row<&flag_of<&WindowState::focused>>("is_focused"),
    query_row<&flag_of<&WindowState::fullscreen>>("is_fullscreen"),
    query_row<&flag_of<&WindowState::maximizable>>("is_maximizable"),
    query_row<&flag_of<&WindowState::maximized>>("is_maximized"),
    query_row<&flag_of<&WindowState::minimizable>>("is_minimizable"),
    query_row<&flag_of<&WindowState::minimized>>("is_minimized"),
    query_row<&flag_of<&WindowState::resizable>>("is_resizable"),
    query_row<&flag_of<&WindowState::visible>>("is_visible"),
    command<&window_maximize>("maximize", method),
    command<&simple_change<WindowChange::minimize>>("minimize", method),
    command<&window_monitor_from_point>("monitor_from_point"),
    query_row<&outer_position, true>("outer_position"),
    query_row<&outer_size, true>("outer_size"),
    command<&window_primary_monitor>("primary_monitor"),
    query_row<&scale_factor>("scale_factor"),
    command<&window_scene_identifier>("scene_identifier", method),
    command<&flag_change<WindowFlag::always_on_top>>("set_always_on_top", method),
    command<&flag_change<WindowFlag::closable>>("set_closable", method),
    command<&window_set_focus>("set_focus", method),
    command<&window_set_fullscreen>("set_fullscreen", method),
    command<&window_set_icon>("set_icon", method),
    command<&flag_change<WindowFlag::maximizable>>("set_maximizable", method),
    command<&flag_change<WindowFlag::minimizable>>("set_minimizable", method),
    // Logical pixels unless the option says "physical".
    command<&window_set_position>("set_position", {.of = "Window", .options = "unit"}),
    command<&flag_change<WindowFlag::resizable>>("set_resizable", method),
    command<&window_set_size>("set_size", {.of = "Window", .options = "unit"}),
    command<&window_set_title>("set_title", method),
    command<&simple_change<WindowChange::show>>("show", method),
    command<&simple_change<WindowChange::start_dragging>>("start_dragging", method),
    query_row<&theme>("theme"),
    query_row<&title>("title"),
    command<&simple_change<WindowChange::toggle_maximize>>("toggle_maximize", method),
    command<&simple_change<WindowChange::unmaximize>>("unmaximize", method),
    command<&window_unminimize>("unminimize", method),
};

// The span covers the whole static table, so it stays valid for the life of the service.
std::span<const CommandRow> WindowService::commands() const { return rows; }

}  // namespace

// An empty timer is passed on as it is; CloseRequests then uses default_window_timer.
std::shared_ptr<Service> make_window_service(WindowServiceTimer timer) {
  return std::make_shared<WindowService>(std::move(timer));
}

}  // namespace shell
