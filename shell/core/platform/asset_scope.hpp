#pragma once
// The asset path scope: which local files the asset scheme ("asset://localhost/<path>") may
// serve to local pages.

#include "shell/records/config.hpp"

#include <string_view>

namespace shell {

// A path pattern of the asset scope: "**" any run of characters, "*" any run without "/", "?"
// one character other than "/"; everything else stands for itself.
bool asset_path_matches(std::string_view pattern, std::string_view path);

// True when `path` is in the scope: it matches a pattern of a plain list, or one of the allow
// list and none of the deny list.
bool in_asset_scope(const AssetPathScope& scope, std::string_view path);

}  // namespace shell
