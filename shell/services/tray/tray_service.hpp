#pragma once
// The built-in "tray" page service: icons in the desktop's panel (bounds: tray_bounds.hpp).

#include "shell/core/calls/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_tray_service();

}  // namespace shell
