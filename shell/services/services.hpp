#pragma once
// The page services that an application installs as shell plug-ins beside the key-value store:
// dialogs, process control, the file system, system information and page fetching. Each is a
// table of commands; a command that its table does not hold yet is answered with the one
// not-offered text of the bridge.

#include "shell/core/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_dialog_service();
std::shared_ptr<Service> make_process_service();
std::shared_ptr<Service> make_fs_service();
std::shared_ptr<Service> make_os_service();
std::shared_ptr<Service> make_http_service();

}  // namespace shell
