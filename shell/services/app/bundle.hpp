#pragma once
// How the application is installed, from what the system shows of it.

#include <optional>
#include <string>

namespace shell::bundle {

// "appimage" when it runs from an AppImage (its path in `appimage`), "deb" when the package
// database folder `dpkg_info` lists `executable` among the files of `package_name`; nothing
// otherwise (run from a build, or installed by other means).
std::optional<std::string> installed_as(const std::string& appimage, const std::string& executable,
                                        const std::string& package_name, const std::string& dpkg_info);

}  // namespace shell::bundle
