#pragma once
// The built-in "resources" page service: a document lets go of a resource it holds.

#include "shell/core/calls/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_resources_service();

}  // namespace shell
