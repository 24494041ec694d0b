#pragma once
// The page-side API scripts: constants of the program, referenced where they lie.

#include <span>
#include <string_view>

namespace shell::js {

// The seven page-side API scripts in their fixed order: the core page API first, then the
// dialog, file-system, page fetch, system-information, process control and key-value store
// services.
std::span<const std::string_view> page_api_scripts();

}  // namespace shell::js
