/*
 * Reports how the application is installed: "appimage" whenever an AppImage path is given, and
 * otherwise "deb" when a dpkg file list of the package has the executable as one of its lines.
 */
#include "shell/services/app/bundle.hpp"

#include "shell/core/lifetime/main_queue.hpp"

#include <fstream>

namespace shell::bundle {

std::optional<std::string> installed_as(const std::string& appimage, const std::string& executable,
                                        const std::string& package_name, const std::string& dpkg_info) {
  SHELL_MAY_BLOCK();
  if (!appimage.empty()) return "appimage";
  // A '/' in the name would lead the path out of dpkg_info.
  if (package_name.empty() || executable.empty() || package_name.find('/') != std::string::npos) return std::nullopt;
  for (const std::string suffix : {".list", ":amd64.list", ":arm64.list"}) {
    std::ifstream list(dpkg_info + "/" + package_name + suffix);
    for (std::string line; std::getline(list, line);)
      if (line == executable) return "deb";
  }
  return std::nullopt;
}

}  // namespace shell::bundle
