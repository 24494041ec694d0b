/*
 * Builds the list of built-in page services in one fixed order. "tray" is a table service under
 * its own name with an empty command table.
 */
#include "shell/services/builtin/builtins.hpp"

namespace shell {

std::vector<std::shared_ptr<Plugin>> make_builtin_services() {
  auto empty = [](const char* name) -> std::shared_ptr<Plugin> {
    return std::make_shared<TableService>(name, std::span<const CommandRow>{});
  };
  return {make_app_service(),  make_event_service(),     make_image_service(),   make_menu_service(),   make_path_service(),
          make_resources_service(), empty("tray"), make_webview_service(), make_window_service()};
}

}  // namespace shell
