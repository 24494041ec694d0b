// The built-in "window" page service: the queries and changes of a window, named by label and
// defaulting to the caller's own; the window's notifications as events to the page listeners of
// its web views; and the close request that such a page may refuse.

#include "shell/core/events.hpp"
#include "shell/core/json_text.hpp"
#include "shell/core/main_queue.hpp"
#include "shell/services/builtin/builtins.hpp"
#include "shell/services/builtin/image/images.hpp"
#include "shell/services/builtin/window/geometry.hpp"
#include "shell/services/builtin/window/place_args.hpp"
#include "shell/services/builtin/window/window_events.hpp"

#include <chrono>
#include <map>
#include <mutex>

namespace shell {
namespace {

namespace geo = window_geometry;

// The arguments of commands that only name a window. An absent label means the caller's own
// window.
struct LabelArgs {
  std::optional<std::string> label;
  static constexpr auto fields() { return std::tuple{field("label", &LabelArgs::label)}; }
};

struct FlagArgs {
  std::optional<std::string> label;
  bool value = false;
  static constexpr auto fields() { return std::tuple{field("label", &FlagArgs::label), field("value", &FlagArgs::value)}; }
};

// WindowTitle is read by its own argument rules, and its text is in value.value.
struct TitleArgs {
  std::optional<std::string> label;
  WindowTitle value;
  static constexpr auto fields() { return std::tuple{field("label", &TitleArgs::label), field("value", &TitleArgs::value)}; }
};

// The icon is read by ImageArgument's rules, so it may be a resource id, an object with "rid", or
// image file bytes.
struct IconArgs {
  std::optional<std::string> label;
  ImageArgument value;
  static constexpr auto fields() { return std::tuple{field("label", &IconArgs::label), field("value", &IconArgs::value)}; }
};

struct PointArgs {
  std::optional<std::string> label;
  double x = 0, y = 0;
  static constexpr auto fields() {
    return std::tuple{field("label", &PointArgs::label), field("x", &PointArgs::x), field("y", &PointArgs::y)};
  }
};

// The window that a call names, or the caller's own.
std::expected<WindowRef, std::string> target(const PageCall& call, const std::optional<std::string>& label) {
  // A label that names no window fails with the text of no_window_text.
  const std::string& name = label ? *label : call.window_label;
  if (auto w = find_window(call.app, name)) return *w;
  return std::unexpected(no_window_text(name));
}

// Prefixes the error of a failed result with the window's label, as in "the window \"main\": ...".
// Only the error is read, so r must hold one.
template <class T>
CommandResult failed(const std::string& label, const std::expected<T, std::string>& r) {
  return std::unexpected("the window \"" + label + "\": " + r.error());
}

// The shared body of every state query: find the window, query its state (with geometry when
// asked), and let answer turn the state into the reply.
CommandResult with_state(const PageCall& call, const std::optional<std::string>& label,
                         nlohmann::json (*answer)(const WindowState&), bool geometry) {
  auto w = target(call, label);
  if (!w) return std::unexpected(w.error());
  auto st = query_window_state(*w, geometry);
  if (!st) return failed((*w)->label, st);
  return answer(*st);
}

// Binds the answer and the geometry flag at compile time, so each query row gets a plain command
// function.
template <nlohmann::json (*Answer)(const WindowState&), bool Geometry>
CommandResult state_query(PageCall& call, const LabelArgs& a) {
  return with_state(call, a.label, Answer, Geometry);
}

// One answer for each boolean member of WindowState: flag_of<&WindowState::visible> answers true
// or false.
template <bool WindowState::*Flag>
nlohmann::json flag_of(const WindowState& s) {
  return s.*Flag;
}
// Positions are answered as {"x", "y"} objects and sizes as {"width", "height"} objects, copied
// from the state's fields.
nlohmann::json inner_position(const WindowState& s) { return {{"x", s.inner_x}, {"y", s.inner_y}}; }
nlohmann::json outer_position(const WindowState& s) { return {{"x", s.outer_x}, {"y", s.outer_y}}; }
nlohmann::json inner_size(const WindowState& s) { return {{"width", s.inner_width}, {"height", s.inner_height}}; }
nlohmann::json outer_size(const WindowState& s) { return {{"width", s.outer_width}, {"height", s.outer_height}}; }
nlohmann::json scale_factor(const WindowState& s) { return s.scale_factor; }
nlohmann::json title(const WindowState& s) { return s.title; }
nlohmann::json theme(const WindowState& s) { return s.theme; }

// A query of positions or sizes asks for the geometry; the others do without it.
template <auto Answer, bool Geometry = false>
constexpr CommandRow query_row(std::string_view name) {
  return command<&state_query<Answer, Geometry>>(name);
}

// Like with_state, but for the screen: the monitors, the current and primary ones, and the cursor.
// Answers are std::function because some of them capture the call's arguments.
CommandResult with_screen(const PageCall& call, const std::optional<std::string>& label,
                          const std::function<nlohmann::json(const ScreenState&)>& answer) {
  auto w = target(call, label);
  if (!w) return std::unexpected(w.error());
  auto screen = query_screen(*w);
  if (!screen) return failed((*w)->label, screen);
  return answer(*screen);
}

CommandResult window_current_monitor(PageCall& call, const LabelArgs& a) {
  return with_screen(call, a.label, [](const ScreenState& s) { return geo::monitor_json_or_null(s.monitors, s.current); });
}
CommandResult window_primary_monitor(PageCall& call, const LabelArgs& a) {
  return with_screen(call, a.label, [](const ScreenState& s) { return geo::monitor_json_or_null(s.monitors, s.primary); });
}
CommandResult window_available_monitors(PageCall& call, const LabelArgs& a) {
  return with_screen(call, a.label, [](const ScreenState& s) {
    auto list = nlohmann::json::array();
    for (const auto& m : s.monitors) list.push_back(geo::monitor_json(m));
    return list;
  });
}
// Captures a by reference; the lambda runs before with_screen returns, while a still lives.
CommandResult window_monitor_from_point(PageCall& call, const PointArgs& a) {
  return with_screen(call, a.label, [&](const ScreenState& s) {
    return geo::monitor_json_or_null(s.monitors, geo::monitor_at(s.monitors, a.x, a.y));
  });
}
CommandResult window_cursor_position(PageCall& call, const LabelArgs& a) {
  return with_screen(call, a.label, [](const ScreenState& s) { return nlohmann::json{{"x", s.cursor_x}, {"y", s.cursor_y}}; });
}

// The labels of the application's windows, in the order list_windows gives them.
CommandResult window_get_all_windows(PageCall& call, const NoArguments&) {
  auto labels = nlohmann::json::array();
  for (const auto& w : list_windows(call.app)) labels.push_back(w->label);
  return labels;
}

// These commands fail with a fixed message here, such as "the activity name is not available on
// this platform".
CommandResult not_on_this_platform(std::string_view what) {
  return std::unexpected(std::string(what) + " is not available on this platform");
}
CommandResult window_activity_name(PageCall&, const LabelArgs&) { return not_on_this_platform("the activity name"); }
CommandResult window_scene_identifier(PageCall&, const LabelArgs&) {
  return not_on_this_platform("the scene identifier");
}

// Turns an operation's result into the reply: null on success, the labelled error otherwise.
CommandResult done(const std::string& label, const OpResult& r) {
  if (!r) return failed(label, r);
  return nullptr;
}

// A change of the named window through `op`.
template <class Args, class Op>
CommandResult change(const PageCall& call, const Args& a, Op op) {
  // The shared body of every change: resolve the window, run op on it, and report through done, so
  // op must return what done accepts.
  auto w = target(call, a.label);
  if (!w) return std::unexpected(w.error());
  return done((*w)->label, op(*w));
}

// A change that needs nothing but the window, chosen at compile time by What.
template <WindowChange What>
CommandResult simple_change(PageCall& call, const LabelArgs& a) {
  return change(call, a, [](const WindowRef& w) { return change_window(w, What); });
}

// Captures a by reference, since op runs inside change while a still lives.
template <WindowFlag Flag>
CommandResult flag_change(PageCall& call, const FlagArgs& a) {
  return change(call, a, [&](const WindowRef& w) { return set_window_flag(w, Flag, a.value); });
}

CommandResult window_center(PageCall& call, const LabelArgs& a) {
  return change(call, a, [](const WindowRef& w) { return center_window(w); });
}
CommandResult window_maximize(PageCall& call, const LabelArgs& a) {
  return change(call, a, [](const WindowRef& w) { return maximize_window(w); });
}
CommandResult window_unminimize(PageCall& call, const LabelArgs& a) {
  return change(call, a, [](const WindowRef& w) { return unminimize_window(w); });
}
CommandResult window_set_focus(PageCall& call, const LabelArgs& a) {
  return change(call, a, [](const WindowRef& w) { return focus_window(w); });
}
CommandResult window_set_fullscreen(PageCall& call, const FlagArgs& a) {
  return change(call, a, [&](const WindowRef& w) { return set_window_fullscreen(w, a.value); });
}
CommandResult window_set_icon(PageCall& call, const IconArgs& a) {
  return change(call, a, [&](const WindowRef& w) {
    // The pixels are copied into an Image that owns them, since the argument's image may borrow
    // its bytes or belong to a resource that the document still holds.
    const Image& icon = *a.value.image;
    auto pixels = icon.bytes();
    return set_window_icon(w, Image{std::vector<std::uint8_t>(pixels.begin(), pixels.end()), icon.width, icon.height});
  });
}

CommandResult window_set_title(PageCall& call, const TitleArgs& a) {
  return change(call, a, [&](const WindowRef& w) { return set_window_title(w, a.value.value); });
}

// The double click on the title area of an undecorated window: only a window that may be
// resized and maximized changes.
CommandResult window_internal_toggle_maximize(PageCall& call, const LabelArgs& a) {
  // The state is read without geometry, since only the two flags are needed.
  auto w = target(call, a.label);
  if (!w) return std::unexpected(w.error());
  auto st = query_window_state(*w, false);
  if (!st) return failed((*w)->label, st);
  // A window that may not be resized or maximized is left as it is, and the call still succeeds
  // with null.
  if (!st->resizable || !st->maximizable) return nullptr;
  return done((*w)->label, change_window(*w, WindowChange::toggle_maximize));
}

CommandResult window_set_position(PageCall& call, const PositionArgs& a) {
  // The unit is checked before the window is looked up, so a bad unit fails even for an unknown
  // label.
  auto unit = geo::parse_unit(a.unit);
  if (!unit) return std::unexpected(std::move(unit.error()));
  auto w = target(call, a.label);
  if (!w) return std::unexpected(w.error());
  auto st = query_window_state(*w, false);
  if (!st) return failed((*w)->label, st);
  // The current scale factor goes into the conversion, and checked_position may still refuse the
  // position with its own reason.
  auto at = geo::checked_position(a.x, a.y, *unit, st->scale_factor);
  if (!at) return std::unexpected("the window \"" + (*w)->label + "\": " + at.error());
  return done((*w)->label, move_window(*w, at->first, at->second));
}

CommandResult window_set_size(PageCall& call, const SizeArgs& a) {
  auto unit = geo::parse_unit(a.unit);
  if (!unit) return std::unexpected(std::move(unit.error()));
  auto w = target(call, a.label);
  if (!w) return std::unexpected(w.error());
  // Both the window's scale factor and the screen's monitor list are needed before checked_size
  // judges the size.
  auto st = query_window_state(*w, false);
  if (!st) return failed((*w)->label, st);
  auto screen = query_screen(*w);
  if (!screen) return failed((*w)->label, screen);
  auto size = geo::checked_size(a.width, a.height, *unit, st->scale_factor, screen->monitors);
  if (!size) return std::unexpected("the window \"" + (*w)->label + "\": " + size.error());
  return done((*w)->label, resize_window(*w, size->first, size->second));
}

// The service: the rows above, and the close requests that wait for a page's answer.
class WindowService final : public Service {
 public:
  // The CloseRequests is made once here from the timer and is later shared with the callbacks that
  // initialise registers.
  explicit WindowService(WindowServiceTimer timer) : Service("window"), requests_(std::make_shared<CloseRequests>(std::move(timer))) {}
  std::span<const CommandRow> commands() const override;

  // Without windows or events there is nothing to hook, and initialisation succeeds doing nothing.
  // The callbacks hold the application only through a weak pointer and the requests through a
  // shared one, so they do not by themselves keep the application alive.
  std::expected<void, std::string> initialise(const AppHandle& app) override {
    if (!app || !app->windows || !app->events) return {};
    std::weak_ptr<App> weak_app = app;
    auto requests = requests_;
    // requests learns the application before any hook can call into it.
    requests->app = weak_app;
    // Every window built from now on gets its notifications forwarded as page events.
    app->windows->on_window_built([weak_app, requests](const WindowRef& w) { forward_window_events(weak_app, requests, w); });
    // A page that refuses a close answers through close_refused_event, and its payload goes to the
    // pending requests.
    auto listening = app->events->listen(close_refused_event, [requests](std::uint64_t, const std::string& payload) {
      requests->refused(payload);
    });
    // A listener that cannot be registered makes initialisation fail with its reason.
    if (!listening) return std::unexpected(listening.error());
    return {};
  }

  const std::shared_ptr<CloseRequests>& requests() const { return requests_; }

 private:
  std::shared_ptr<CloseRequests> requests_;
};

CommandResult window_close(WindowService& self, PageCall& call, const LabelArgs& a) {
  // When ask returns true, a close request is pending and the window is not destroyed here;
  // otherwise it is destroyed at once.
  auto w = target(call, a.label);
  if (!w) return std::unexpected(w.error());
  if (self.requests()->ask(*w)) return nullptr;  // the page decides, or the bound passes
  return done((*w)->label, change_window(*w, WindowChange::destroy));
}

CommandResult window_destroy(WindowService& self, PageCall& call, const LabelArgs& a) {
  auto w = target(call, a.label);
  if (!w) return std::unexpected(w.error());
  // Destroys without asking, and first drops any pending close request under the label.
  self.requests()->forget((*w)->label);
  return done((*w)->label, change_window(*w, WindowChange::destroy));
}

// The command table, kept in name order. Position and size queries pass true to ask for geometry,
// and set_icon runs as a task.
constexpr CommandRow rows[] = {
    command<&window_activity_name>("activity_name"),
    command<&window_available_monitors>("available_monitors"),
    command<&window_center>("center"),
    command<&window_close>("close"),
    command<&create_window_for_page>("create"),
    command<&window_current_monitor>("current_monitor"),
    command<&window_cursor_position>("cursor_position"),
    command<&window_destroy>("destroy"),
    command<&window_get_all_windows>("get_all_windows"),
    command<&simple_change<WindowChange::hide>>("hide"),
    query_row<&inner_position, true>("inner_position"),
    query_row<&inner_size, true>("inner_size"),
    command<&window_internal_toggle_maximize>("internal_toggle_maximize"),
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
    command<&window_maximize>("maximize"),
    command<&simple_change<WindowChange::minimize>>("minimize"),
    command<&window_monitor_from_point>("monitor_from_point"),
    query_row<&outer_position, true>("outer_position"),
    query_row<&outer_size, true>("outer_size"),
    command<&window_primary_monitor>("primary_monitor"),
    query_row<&scale_factor>("scale_factor"),
    command<&window_scene_identifier>("scene_identifier"),
    command<&flag_change<WindowFlag::always_on_top>>("set_always_on_top"),
    command<&flag_change<WindowFlag::closable>>("set_closable"),
    command<&window_set_focus>("set_focus"),
    command<&window_set_fullscreen>("set_fullscreen"),
    command<&window_set_icon>("set_icon", RunsOn::task),
    command<&flag_change<WindowFlag::maximizable>>("set_maximizable"),
    command<&flag_change<WindowFlag::minimizable>>("set_minimizable"),
    command<&window_set_position>("set_position"),
    command<&flag_change<WindowFlag::resizable>>("set_resizable"),
    command<&window_set_size>("set_size"),
    command<&window_set_title>("set_title"),
    command<&simple_change<WindowChange::show>>("show"),
    command<&simple_change<WindowChange::start_dragging>>("start_dragging"),
    query_row<&theme>("theme"),
    query_row<&title>("title"),
    command<&simple_change<WindowChange::toggle_maximize>>("toggle_maximize"),
    command<&simple_change<WindowChange::unmaximize>>("unmaximize"),
    command<&window_unminimize>("unminimize"),
};

// Always the same static table, whatever the service's state.
std::span<const CommandRow> WindowService::commands() const { return rows; }

}  // namespace

// The timer goes on to the service's CloseRequests.
std::shared_ptr<Service> make_window_service(WindowServiceTimer timer) {
  return std::make_shared<WindowService>(std::move(timer));
}

}  // namespace shell
