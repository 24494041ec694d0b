#pragma once
// The file-system service "fs": files and folders within the scope of each call.

#include "shell/core/calls/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_fs_service();

}  // namespace shell
