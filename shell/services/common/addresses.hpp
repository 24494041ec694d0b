#pragma once
// Which addresses a page may open in a new window or web view, and the colours it may give. Pure:
// no page call, no platform.

#include "shell/records/window_config.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace shell {

// The address to load for `given` (a path without a scheme is one within the application's own
// content), or why the calling page may not open it: a remote page opens only http and https
// addresses; app and asset addresses make local pages, which only a local page may open; no page
// opens any other scheme.
std::expected<std::string, std::string> page_openable_address(std::string_view given, bool caller_is_local);

// A colour as a window configuration gives one: "#rgb", "#rrggbb", "#rrggbbaa" or an array of 3
// or 4 bytes.
std::expected<Color, std::string> parse_color_value(const nlohmann::json& value);

}  // namespace shell
