/*
 * Turns the fixed constants of context/config.hpp into the two records the context builder needs:
 * the configuration record and the package information. Each call builds fresh values, and nothing
 * is read at run time.
 */
#include "context/config.hpp"

namespace context {

shell::ConfigurationRecord make_configuration_record() {
  // Only the rpm target starts from the shared default settings. The appimage and deb targets stay
  // value-initialized.
  shell::LinuxBundleSettings linux_targets{
      .appimage = {}, .deb = {}, .rpm = shell::default_bundle_settings<shell::RpmBundleSettings>()};
  auto macos = shell::default_bundle_settings<shell::MacOsBundleSettings>();
  auto ios = shell::default_bundle_settings<shell::IosBundleSettings>();
  // The asset address scheme is disabled, but its path scope is still used. build_context passes
  // it to make_resolved_table, which puts these two patterns at the front of the file-system
  // service's service-wide scope.
  return shell::ConfigurationRecord{
      .product_name = std::string(product_name),
      .version = std::string(version_text),
      .identifier = std::string(identifier),
      .app = {.windows = {},
              .security = {.keep_csp_unmodified = true,
                           .asset_addresses = {.path_scope = std::vector<std::string>{"**/*", "asset://localhost/**"},
                                               .enabled = false},
                           .isolation = shell::PageIsolation::Brownfield},
              .with_global_page_api = true},
      .build = {.frontend = shell::FrontendFolder{"../src"}},
      .bundle = {.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"},
                 .linux_targets = std::move(linux_targets),
                 .macos = std::move(macos),
                 .ios = std::move(ios)},
      .plugins = {}};
}

shell::PackageInfo make_package_info(shell::SemanticVersion version) {
  return shell::PackageInfo{.name = std::string(product_name),
                            .version = std::move(version),
                            .authors = authors,
                            .description = description,
                            .package_name = package_name};
}

}  // namespace context
