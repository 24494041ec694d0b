#pragma once
// Every page service, as the application makes them: the built-in ones and those it installs.

#include "shell/services/builtin_services.hpp"
#include "shell/services/installed_services.hpp"
#include "shell/services/store/store.hpp"

#include <memory>
#include <vector>

namespace test_support {

inline std::vector<std::shared_ptr<shell::Plugin>> all_page_services() {
  std::vector<std::shared_ptr<shell::Plugin>> all = shell::make_builtin_services();
  for (auto s : {shell::make_dialog_service(), shell::make_process_service(), shell::make_fs_service(),
                 shell::make_os_service(), shell::make_http_service()})
    all.push_back(s);
  all.push_back(std::make_shared<shell::StorePlugin>());
  return all;
}

}  // namespace test_support
