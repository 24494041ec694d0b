#pragma once
// The system-information service "os" (os_info.hpp).

#include "shell/core/calls/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_os_service();

}  // namespace shell
