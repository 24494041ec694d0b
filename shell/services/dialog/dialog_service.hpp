#pragma once
// The dialog service "dialog": native dialogs modal to the calling window.

#include "shell/core/calls/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_dialog_service();

}  // namespace shell
