#pragma once
// The window shell's built-in page services: "app", "event", "image", "menu", "path",
// "resources", "tray", "webview" and "window". Each is a table of commands; one whose table is
// empty offers nothing yet.

#include "shell/core/app.hpp"
#include "shell/core/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_event_service();
std::shared_ptr<Service> make_path_service();
std::shared_ptr<Service> make_resources_service();

// install_builtin_services (shell/core/service.hpp) is defined here.

}  // namespace shell
