#pragma once
// The built-in "window" page service: the queries and changes of windows, their events, and the
// close request that a page may refuse.

#include "shell/core/calls/service.hpp"
#include "shell/services/window/window_events.hpp"

#include <memory>

namespace shell {

// `timer` runs the bound of close requests; none: the task runner's clock.
std::shared_ptr<Service> make_window_service(WindowServiceTimer timer = {});

}  // namespace shell
