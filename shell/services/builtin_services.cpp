#include "shell/services/builtin_services.hpp"

namespace shell {

std::vector<std::shared_ptr<Plugin>> make_builtin_services() {
  return {make_app_service(),  make_event_service(),     make_image_service(),   make_menu_service(),   make_path_service(),
          make_resources_service(), make_tray_service(), make_webview_service(), make_window_service()};
}

}  // namespace shell
