#pragma once
// The built-in "event" page service: page listeners of the application's events, and
// events that pages send.

#include "shell/core/calls/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_event_service();

}  // namespace shell
