#pragma once
// The window shell's built-in page services: "app", "event", "image", "menu", "path",
// "resources", "tray", "webview" and "window", each in its own folder; here the set of them that
// an application hands to the core.

#include "shell/core/calls/plugin.hpp"
#include "shell/services/app/app_service.hpp"
#include "shell/services/event/event_service.hpp"
#include "shell/services/image/image_service.hpp"
#include "shell/services/menu/menu_service.hpp"
#include "shell/services/path/path_service.hpp"
#include "shell/services/resources/resources_service.hpp"
#include "shell/services/tray/tray_service.hpp"
#include "shell/services/webview/webview_service.hpp"
#include "shell/services/window/window_service.hpp"

#include <memory>
#include <vector>

namespace shell {

// All nine, in that order: what an application hands to the core with set_builtin_services
// (shell/core/runtime/shell.hpp).
std::vector<std::shared_ptr<Plugin>> make_builtin_services();

// Every page service, as the application makes them: the built-in ones, then those it installs
// (installed_services.hpp) and the key-value store. What the page-side entries are made from.
std::vector<std::shared_ptr<Plugin>> make_all_page_services();

}  // namespace shell
