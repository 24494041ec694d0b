#pragma once
// The configuration record: the application's settings as fixed when it was built (names,
// version text, identifier, and the application, security, build, bundle and plug-in settings
// of the window shell). Built directly by the application, never parsed from a file.

#include "shell/records/window_config.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace shell {

// A content security policy: one policy text, or directive name to its sources.
using ContentSecurityPolicy = std::variant<std::string, std::map<std::string, std::vector<std::string>>>;

// Paths that the asset address scheme ("asset://localhost/") may serve: a plain list of allowed
// patterns, or separate allow and deny lists.
struct AllowDenyPaths {
  std::vector<std::string> allow = {};
  std::vector<std::string> deny = {};
};
using AssetPathScope = std::variant<std::vector<std::string>, AllowDenyPaths>;

struct AssetAddressSettings {
  AssetPathScope path_scope = {};
  bool enabled = false;  // not consulted at run time
};

// Whether pages talk to the shell directly (plain mode) or through an isolation frame.
enum class PageIsolation { Brownfield, Isolated };

struct CapabilityEntry {
  std::string identifier = {};
  std::vector<std::string> windows = {};
  std::vector<std::string> permissions = {};
};

struct SecuritySettings {
  std::optional<ContentSecurityPolicy> csp = {};
  std::optional<ContentSecurityPolicy> dev_csp = {};
  bool freeze_prototype = false;
  // Keeps the shell from modifying the content security policy of the application's content:
  // all directives (true) or the named ones.
  std::variant<bool, std::vector<std::string>> keep_csp_unmodified = false;
  AssetAddressSettings asset_addresses = {};
  PageIsolation isolation = PageIsolation::Brownfield;
  std::vector<CapabilityEntry> capabilities = {};
  std::optional<std::map<std::string, std::string>> headers = {};
};

struct TrayIconSettings {
  std::string icon_path = {};
  std::optional<std::string> tooltip = {};
};

struct AppSettings {
  std::vector<WindowConfig> windows = {};
  SecuritySettings security = {};
  std::optional<TrayIconSettings> tray_icon = {};
  bool first_shell_switch = false;    // reserved for the shell; nothing here sets it
  bool with_global_page_api = false;  // when on, every page gets the page-side API scripts
  bool second_shell_switch = false;   // reserved for the shell; nothing here sets it
};

// Where the application's own pages come from.
struct FrontendAddress {
  std::string url = {};
};
struct FrontendFolder {
  std::string path = {};
};
struct FrontendFiles {
  std::vector<std::string> paths = {};
};
using FrontendLocation = std::variant<FrontendAddress, FrontendFolder, FrontendFiles>;

struct BuildSettings {
  std::optional<std::string> runner = {};
  std::optional<std::string> dev_address = {};
  std::optional<FrontendLocation> frontend = {};
  std::optional<std::string> before_dev_command = {};
  std::optional<std::string> before_build_command = {};
  std::optional<std::string> before_bundle_command = {};
  std::optional<std::vector<std::string>> features = {};
  bool shell_switch = false;  // reserved for the shell; nothing here sets it
  std::vector<std::string> watch_paths = {};
};

// Packaging settings per target; the shell's defaults unless an application sets them.
struct WindowsBundleSettings {
  std::optional<std::string> certificate_thumbprint = {};
  bool allow_downgrades = true;
};
struct AppImageBundleSettings {
  bool include_media_libraries = false;
};
struct DebBundleSettings {
  std::optional<std::vector<std::string>> depends = {};
  std::optional<std::string> section = {};
};
struct RpmBundleSettings {
  std::optional<std::vector<std::string>> depends = {};
  std::string release = "1";
  std::uint32_t epoch = 0;
};
struct LinuxBundleSettings {
  AppImageBundleSettings appimage = {};
  DebBundleSettings deb = {};
  RpmBundleSettings rpm = {};
};
struct MacOsBundleSettings {
  std::optional<std::string> minimum_system_version = "10.13";
  bool hardened_runtime = true;
};
struct IosBundleSettings {
  std::optional<std::string> minimum_system_version = "13.0";
};
struct AndroidBundleSettings {
  std::uint32_t min_sdk_version = 24;
};

// The shell's default packaging settings for one target.
template <class Settings>
Settings default_bundle_settings() {
  return Settings{};
}

enum class BundleTargets { All };

struct BundleSettings {
  bool active = true;
  bool first_extra_switch = false;  // reserved for the shell; nothing here sets them
  bool second_extra_switch = false;
  BundleTargets targets = BundleTargets::All;
  std::vector<std::string> icons = {};
  std::optional<std::vector<std::string>> resources = {};
  std::optional<std::vector<std::string>> file_associations = {};
  std::optional<std::string> publisher = {};
  std::optional<std::string> copyright = {};
  WindowsBundleSettings windows = {};
  LinuxBundleSettings linux_targets = {};
  MacOsBundleSettings macos = {};
  IosBundleSettings ios = {};
  AndroidBundleSettings android = {};
};

struct ConfigurationRecord {
  std::optional<std::string> first_shell_text = {};  // reserved for the shell; unset here
  std::optional<std::string> product_name = {};
  std::optional<std::string> second_shell_text = {};  // reserved for the shell; unset here
  std::optional<std::string> version = {};
  // Reverse-domain; names the application's own folders and the single-instance channel.
  std::string identifier = {};
  AppSettings app = {};
  BuildSettings build = {};
  BundleSettings bundle = {};
  // Plug-in name to its settings; a plug-in without an entry uses its defaults.
  std::map<std::string, nlohmann::json, std::less<>> plugins = {};
};

}  // namespace shell
