#pragma once
// Start-up of the main window: its embedded configuration and page script, the set-up routine
// that builds it and puts it back where the user left it, the handler that remembers its size,
// position and mode, and the activation when the application is started a second time.

#include "shell/records/window_config.hpp"
#include "shell/core/calls/app.hpp"
#include "shell/core/platform/windows.hpp"
#include "shell/services/store/store.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brenvolt_lib::utils::init {

// The main window's configuration: one compact JSON object of 43 members, on the site address
// fixed at build time (DOVRIN_SITE_URL).
extern const std::string_view MAIN_WINDOW_CONFIG;
// The page script of every page of the main window: the analytics tag for the measurement
// identifier fixed at build time (DOVRIN_MEASUREMENT_ID), and links and window.open kept in the
// main window. Ends in a line feed.
extern const std::string_view PAGE_INIT_SCRIPT;

// The same texts for another site or analytics loader (tests and the test host).
// MAIN_WINDOW_CONFIG == make_main_window_config(<the built-in site address>).
std::string make_main_window_config(std::string_view site_url);
// The loader address is `loader_base` + "?id=" + the identifier. The identifier may hold only
// ASCII letters, digits, "-" and "_", the base no control characters.
std::expected<std::string, std::string> make_page_init_script(std::string_view loader_base,
                                                              std::string_view measurement_id);

// The window-state store's file, in the application data folder.
inline constexpr std::string_view WINDOW_STATE_FILE = "app_data.json";

// A stored value in physical pixels: rounded to the nearest whole number, halves away from zero,
// then saturated to the range of the type.
std::int32_t to_position_pixels(double value);
std::uint32_t to_size_pixels(double value);

// What the window-state store remembers of the main window's place: width and height are 0 when
// no usable size is stored.
struct StoredGeometry {
  double width = 0, height = 0;
  struct Position {
    double x, y;
  };
  std::optional<Position> position;
};
// Reads "window_size" and "window_position". A value of another shape than the one that
// save_window_state writes counts as absent, with a warning on standard error.
StoredGeometry read_stored_geometry(const shell::StoreHandle& store);

// Moves or centres the hidden main window, then makes it full screen, maximized or gives it the
// stored size, from the store and the record's `center`, `fullscreen` and `maximized` flags.
// A window operation that fails is a fatal stop.
void restore_window_state(const shell::WindowRef& window, const shell::StoreHandle& store,
                          const shell::WindowConfig& record);

// The set-up routine, run once from the set-up hook on the main thread: builds the main window
// hidden with the page script, restores its state, registers save_window_state, then reveals and
// focuses it. Every failure is a fatal stop (shell::FatalStop). It never waits.
asio::awaitable<void> resolve_setup(shell::AppHandle app);
// The same with another configuration and page script; both texts must outlive the task.
asio::awaitable<void> resolve_setup_with(shell::AppHandle app, std::string_view config_text,
                                         std::string_view script_text);

// The handler of the main window's notifications: on a size or position change it writes
// "window_size", "window_position", "maximized" and "fullscreen" into the window-state store.
// A window query that fails counts as false. Never fails.
void save_window_state(const shell::WindowRef& window, const shell::StoreHandle& store,
                       const shell::WindowEvent& event);

// For a later launch (called by on_second_instance on a task-runner worker thread): unminimizes
// and focuses the window "main", or else focuses another window of the application.
// With no window at all it writes "Sorry, no window found" to standard error and returns. A window
// operation that fails is a fatal stop of the calling task.
void show_window(const shell::AppHandle& app);

}  // namespace brenvolt_lib::utils::init
