#pragma once
// The built-in "app" page service: what the application is, showing and hiding every
// window, and the theme of every window.

#include "shell/core/calls/service.hpp"

#include <memory>
#include <string_view>

namespace shell {

std::shared_ptr<Service> make_app_service();

// The application's theme, to every page that registered for it.
inline constexpr std::string_view app_theme_event = "app://theme-changed";

}  // namespace shell
