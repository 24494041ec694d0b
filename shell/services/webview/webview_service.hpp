#pragma once
// The built-in "webview" page service: further web views, and windows of their own.

#include "shell/core/calls/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_webview_service();

}  // namespace shell
