#pragma once
// The generated application context: the one read-only record in which an application carries
// everything about itself that is fixed when it is built. Made once at start, then kept by the
// window shell for the rest of the process.

#include "shell/acl/gate.hpp"
#include "shell/records/assets.hpp"
#include "shell/records/config.hpp"
#include "shell/records/image.hpp"
#include "shell/records/package_info.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace shell {

struct GeneratedContext {
  ConfigurationRecord config = {};
  std::unique_ptr<EmbeddedAssetTable> assets = {};  // never null in a built context
  std::optional<Image> default_window_icon = {};
  std::optional<std::vector<std::uint8_t>> bytes = {};
  PackageInfo package = {};
  PermissionGate gate;
  // The scripts every page gets, in their fixed order; constants of the program.
  std::optional<std::span<const std::string_view>> page_api_scripts = {};
};

}  // namespace shell
