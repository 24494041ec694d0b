#include "src/utils/init.hpp"

#include "shell/core/lifetime/fatal.hpp"
#include "shell/core/lifetime/main_queue.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <limits>

// The two texts are embedded at build time: the site address comes from the build settings, the
// page script from src/utils/page_init_script.js with the build's analytics values filled in.
#ifndef DOVRIN_SITE_URL
#error "DOVRIN_SITE_URL must be defined by the build"
#endif

namespace brenvolt_lib::utils::init {

namespace embedded {
extern const std::string_view page_init_script_js;          // the template
extern const std::string_view product_page_init_script_js;  // filled in with the build's values
}  // namespace embedded

namespace {

// MAIN_WINDOW_CONFIG around its "url" value, in stored order.
#define DOVRIN_CONFIG_HEAD R"({"label":"main","title":"Dovrin","url":)"
#define DOVRIN_CONFIG_TAIL                                                                              \
  R"(,"userAgent":"","width":500,"height":1400,"theme":null,"resizable":true,"fullscreen":false,)"     \
  R"("maximized":false,"minWidth":400,"minHeight":300,"maxWidth":1920,"maxHeight":1080,)"              \
  R"("decorations":true,"transparent":false,"titleBarStyle":"Visible","visible":false,"focus":true,)" \
  R"("closable":true,"minimizable":true,"maximizable":true,"alwaysOnTop":false,)"                      \
  R"("alwaysOnBottom":false,"center":false,"shadow":true,"skipTaskbar":false,)"                        \
  R"("tabbingIdentifier":null,"parent":null,"dragDropEnabled":true,"browserExtensionsEnabled":false,)" \
  R"("devtools":true,"contentProtected":false,"hiddenTitle":false,"incognito":false,"proxyUrl":null,)" \
  R"("useHttpsScheme":false,"zoomHotkeysEnabled":false,"acceptFirstMouse":false,"create":false,)"      \
  R"("backgroundColor":null,"backgroundThrottling":null,"javascriptDisabled":false})"

constexpr std::string_view main_window_label = "main";

void warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A window operation of the set-up routine that failed ends it.
void require(const shell::OpResult& result, std::string_view step) {
  if (!result) shell::fatal_stop(std::string(step) + ": " + result.error());
}

std::optional<double> number_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();  // whole numbers convert to the nearest double
}

// "fullscreen" or "maximized": absent is false; a value that is not a boolean counts as absent.
bool read_stored_flag(const shell::StoreHandle& store, const char* key) {
  auto value = shell::read_store_key(store, key);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  warn(std::string("ignoring \"") + key + "\" in the window-state store: not true or false");
  return false;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto pos = text.find(what); pos != text.npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

}  // namespace

const std::string_view MAIN_WINDOW_CONFIG = DOVRIN_CONFIG_HEAD "\"" DOVRIN_SITE_URL "\"" DOVRIN_CONFIG_TAIL;
const std::string_view PAGE_INIT_SCRIPT = embedded::product_page_init_script_js;

std::string make_main_window_config(std::string_view site_url) {
  return DOVRIN_CONFIG_HEAD + nlohmann::json(site_url).dump() + DOVRIN_CONFIG_TAIL;
}

std::expected<std::string, std::string> make_page_init_script(std::string_view loader_base,
                                                              std::string_view measurement_id) {
  // Both values stand inside script string literals, the identifier even inside one nested in
  // another: keep them to characters that need no escaping there.
  if (measurement_id.empty()) return std::unexpected("the measurement identifier is empty");
  for (unsigned char c : measurement_id)
    if (!std::isalnum(c) && c != '-' && c != '_')
      return std::unexpected("the measurement identifier may hold only letters, digits, \"-\" and \"_\"");
  for (unsigned char c : loader_base)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '\'')
      return std::unexpected("the loader address may hold no control characters, quotes or backslashes");
  std::string script(embedded::page_init_script_js);
  replace_all(script, "@ANALYTICS_LOADER_BASE@", loader_base);
  replace_all(script, "@MEASUREMENT_ID@", measurement_id);
  return script;
}

std::int32_t to_position_pixels(double value) {
  const double r = std::round(value);  // halves away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::uint32_t to_size_pixels(double value) {
  const double r = std::round(value);
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  if (!(r > 0)) return 0;
  return static_cast<std::uint32_t>(r);
}

StoredGeometry read_stored_geometry(const shell::StoreHandle& store) {
  StoredGeometry stored;
  if (auto size = shell::read_store_key(store, "window_size")) {
    auto width = size->is_object() ? number_member(*size, "width") : std::nullopt;
    auto height = size->is_object() ? number_member(*size, "height") : std::nullopt;
    if (width && height) {
      stored.width = *width;
      stored.height = *height;
    } else {
      warn("ignoring \"window_size\" in the window-state store: not an object with numbers under \"width\" and \"height\"");
    }
  }
  if (auto position = shell::read_store_key(store, "window_position")) {
    auto x = position->is_object() ? number_member(*position, "x") : std::nullopt;
    auto y = position->is_object() ? number_member(*position, "y") : std::nullopt;
    if (x && y)
      stored.position = StoredGeometry::Position{*x, *y};
    else
      warn("ignoring \"window_position\" in the window-state store: not an object with numbers under \"x\" and \"y\"");
  }
  return stored;
}

void restore_window_state(const shell::WindowRef& window, const shell::StoreHandle& store,
                          const shell::WindowConfig& record) {
  // Both reads come before any window operation.
  const StoredGeometry stored = read_stored_geometry(store);

  // Place first, so that a window made full screen or maximized afterwards has its normal place,
  // and a centred one is centred for the size it was built with.
  if (stored.position && stored.position->x > 0 && stored.position->y > 0 && !record.center)
    require(shell::move_window(window, to_position_pixels(stored.position->x), to_position_pixels(stored.position->y)),
            "can't move the main window to its stored position");
  else
    require(shell::center_window(window), "can't centre the main window");

  const bool fullscreen = record.fullscreen || read_stored_flag(store, "fullscreen");
  if (fullscreen) {
    require(shell::set_window_fullscreen(window, true), "can't make the main window full screen");
    return;
  }
  const bool maximized = record.maximized || read_stored_flag(store, "maximized");
  if (maximized) {
    require(shell::maximize_window(window), "can't maximize the main window");
    return;
  }
  if (stored.width > 0 && stored.height > 0)
    require(shell::resize_window(window, to_size_pixels(stored.width), to_size_pixels(stored.height)),
            "can't give the main window its stored size");
}

asio::awaitable<void> resolve_setup(shell::AppHandle app) {
  co_await resolve_setup_with(std::move(app), MAIN_WINDOW_CONFIG, PAGE_INIT_SCRIPT);
}

asio::awaitable<void> resolve_setup_with(shell::AppHandle app, std::string_view config_text,
                                         std::string_view script_text) {
  auto record = shell::parse_window_configuration(config_text);
  if (!record) shell::fatal_stop("can't read the main window's configuration: " + record.error());

  auto plan = shell::window_from_configuration(app, *record);
  if (!plan) shell::fatal_stop("can't plan the main window: " + plan.error());
  shell::add_page_script(*plan, script_text);

  auto window = shell::build_window(app, std::move(*plan));
  if (!window) shell::fatal_stop("can't build the main window: " + window.error());

  // The window's place is read before it shows: no frame waits for this small file.
  std::optional<shell::BlockingAllowed> starting{std::in_place};
  auto store = shell::open_store(app, WINDOW_STATE_FILE);
  if (!store) shell::fatal_stop("can't open the window-state store \"app_data.json\": " + store.error());

  restore_window_state(*window, *store, *record);
  starting.reset();

  // The handler owns a copy of the window handle and the store handle; the routine keeps neither.
  shell::watch_window_events(*window, [window = *window, store = std::move(*store)](const shell::WindowEvent& event) {
    // Only the store's memory changes here; its automatic save writes the file on the pool.
    save_window_state(window, store, event);
  });

  require(shell::reveal_window(*window), "can't reveal the main window");
  require(shell::focus_window(*window), "can't focus the main window");
  co_return;
}

void save_window_state(const shell::WindowRef& window, const shell::StoreHandle& store,
                       const shell::WindowEvent& event) {
  auto ask = [&](auto query) { return query(window).value_or(false); };
  switch (event.kind) {
    case shell::WindowEvent::Kind::Resized: {
      if (ask(shell::query_maximized)) {
        shell::write_store_key(store, "maximized", true);
      } else if (event.width != 0 && event.height != 0 && !ask(shell::query_minimized)) {
        shell::write_store_key(store, "window_size", nlohmann::json{{"width", event.width}, {"height", event.height}});
        shell::write_store_key(store, "maximized", false);
      }
      shell::write_store_key(store, "fullscreen", ask(shell::query_fullscreen));
      return;
    }
    case shell::WindowEvent::Kind::Moved: {
      if (event.x < 1 || event.y < 1) return;
      if (ask(shell::query_minimized) || ask(shell::query_maximized)) return;
      shell::write_store_key(store, "window_position",
                             nlohmann::json{{"x", static_cast<std::uint32_t>(event.x)},
                                            {"y", static_cast<std::uint32_t>(event.y)}});
      return;
    }
    default:
      return;
  }
}

void show_window(const shell::AppHandle& app) {
  if (auto main = shell::find_window(app, main_window_label)) {
    if (auto r = shell::unminimize_window(*main); !r) shell::fatal_stop("Sorry, can't unminimize window: " + r.error());
    if (auto r = shell::focus_window(*main); !r) shell::fatal_stop("Sorry, can't focus window: " + r.error());
    return;
  }
  const auto windows = shell::list_windows(app);
  if (windows.empty()) {
    // A launch that arrives before the main window exists: nothing to bring forward, and the
    // guard must go on taking later launches.
    warn("Sorry, no window found");
    return;
  }
  if (auto r = shell::focus_window(windows.front()); !r) shell::fatal_stop("Can't Bring Window to Focus: " + r.error());
}

}  // namespace brenvolt_lib::utils::init
