#pragma once
// The permission manifests of the page services this application installs or the window shell
// has built in: sixteen, the umbrella "core" first and "store" last.

#include "shell/acl/manifest.hpp"

#include <string_view>

namespace context {

// The name of the window shell's command that reports its own version ("plugin:app|...").
inline constexpr std::string_view shell_version_command = "shell_version";

shell::Manifests make_manifests();

}  // namespace context
