#pragma once
// The application's configuration record and package information.

#include "shell/base/semver.hpp"
#include "shell/records/config.hpp"
#include "shell/records/package_info.hpp"

#include <string_view>

namespace context {

inline constexpr std::string_view product_name = "Dovrin";
inline constexpr std::string_view version_text = "1.0.0";
// Names the application's own folders and the single-instance channel.
inline constexpr std::string_view identifier = "com.brenvolt.dovrin";
inline constexpr std::string_view authors = "brenvolt";
inline constexpr std::string_view description = "One web site as a desktop application";
inline constexpr std::string_view package_name = "dovrin";

shell::ConfigurationRecord make_configuration_record();

// The package information with `version`, parsed from `version_text` by the caller.
shell::PackageInfo make_package_info(shell::SemanticVersion version);

}  // namespace context
