/*
 * Builds page-service lists as shared plugin pointers: the nine built-in ones in a fixed order,
 * and a fuller list that appends five more plus a store plugin.
 */
#include "shell/services/builtin_services.hpp"

#include "shell/services/installed_services.hpp"
#include "shell/services/store/store.hpp"

namespace shell {

std::vector<std::shared_ptr<Plugin>> make_builtin_services() {
  return {make_app_service(),  make_event_service(),     make_image_service(),   make_menu_service(),   make_path_service(),
          make_resources_service(), make_tray_service(), make_webview_service(), make_window_service()};
}

std::vector<std::shared_ptr<Plugin>> make_all_page_services() {
  std::vector<std::shared_ptr<Plugin>> all = make_builtin_services();
  // Appended after the built-ins, which keep their positions at the front.
  for (auto s : {make_dialog_service(), make_process_service(), make_fs_service(), make_os_service(), make_http_service()})
    all.push_back(s);
  all.push_back(std::make_shared<StorePlugin>());
  return all;
}

}  // namespace shell
