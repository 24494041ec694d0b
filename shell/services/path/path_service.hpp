#pragma once
// The built-in "path" page service: POSIX path texts and the standard folders by name.

#include "shell/core/calls/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_path_service();

}  // namespace shell
