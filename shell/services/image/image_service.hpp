#pragma once
// The built-in "image" page service: images as resources of the calling document.

#include "shell/core/calls/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_image_service();

}  // namespace shell
