#pragma once
// The page-side API scripts: constants of the program, referenced where they lie.

#include <span>
#include <string_view>

namespace shell::js {

// The page-side API scripts written by hand, in their fixed order: the core page API first, then
// the maker of the service members (api.js), then the scripts of the page services that write
// part of their page side by hand. The plain entries of every service, made from the native
// command tables, follow them (context::page_api_scripts).
std::span<const std::string_view> page_api_scripts();

// The relay that carries page calls between the page API and the native bridge; it runs in the
// shell's own script world of every frame.
std::string_view relay_script();

}  // namespace shell::js
