#pragma once
// The process control service "process": ends the application, or restarts it.

#include "shell/core/calls/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_process_service();

}  // namespace shell
