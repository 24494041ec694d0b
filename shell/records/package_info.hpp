#pragma once
// The package information: name, version, authors, one-line description and package name. The
// window shell reports the name and the version to pages.

#include "shell/base/semver.hpp"

#include <string>
#include <string_view>

namespace shell {

struct PackageInfo {
  std::string name = {};
  SemanticVersion version = {};
  // Constants of the program, borrowed where they lie.
  std::string_view authors = {};
  std::string_view description = {};
  std::string_view package_name = {};
};

}  // namespace shell
