#pragma once
// The built-in "menu" page service: menu bars and context menus that pages build.

#include "shell/core/calls/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_menu_service();

}  // namespace shell
