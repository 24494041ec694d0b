#pragma once
// The window shell's built-in page services: "app", "event", "image", "menu", "path",
// "resources", "tray", "webview" and "window". Each is a table of commands.

#include "shell/core/calls/plugin.hpp"
#include "shell/core/calls/service.hpp"
#include "shell/services/window/window_events.hpp"

#include <memory>
#include <vector>

namespace shell {

std::shared_ptr<Service> make_app_service();
std::shared_ptr<Service> make_event_service();
std::shared_ptr<Service> make_image_service();
std::shared_ptr<Service> make_menu_service();
std::shared_ptr<Service> make_path_service();
std::shared_ptr<Service> make_resources_service();
std::shared_ptr<Service> make_tray_service();
std::shared_ptr<Service> make_webview_service();
// `timer` runs the bound of close requests; none: the task runner's clock.
std::shared_ptr<Service> make_window_service(WindowServiceTimer timer = {});

// The longest window title, and window or web-view label, that a page gives, in bytes.
inline constexpr std::size_t max_window_title_bytes = 1024;
inline constexpr std::size_t max_label_bytes = 128;
using WindowTitle = ShownText<max_window_title_bytes>;
using NewLabel = ShownText<max_label_bytes>;

// A window that a page asks for, from the members of a window configuration (`options`) and the
// label: its address checked against the calling page, the label free, the title bounded.
// Answers the label. The handler of "window" "create" and of "webview" "create_webview_window".
struct NewWindowArgs {
  NewLabel label;
  std::optional<nlohmann::json> options;
  static constexpr auto fields() {
    return std::tuple{field("label", &NewWindowArgs::label), field("options", &NewWindowArgs::options)};
  }
};
CommandResult create_window_for_page(PageCall& call, const NewWindowArgs& args);

// All nine, in that order: what an application hands to the core with set_builtin_services
// (shell/core/runtime/shell.hpp).
std::vector<std::shared_ptr<Plugin>> make_builtin_services();

}  // namespace shell
