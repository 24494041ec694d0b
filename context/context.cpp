/*
 * Assembles the generated application context. It builds the configuration, parses the version,
 * expands the permission list through the manifests into a resolved table for the grant entries
 * made from the window and remote patterns, and packs all of that with the assets, the built-in
 * window icon and the page API scripts into one record. Every failure along the way goes through
 * stop: a text that does not parse, or a permission list that does not resolve. stop writes one
 * located report for the calling thread and throws shell::FatalStop.
 */
#include "context/context.hpp"

#include "context/config.hpp"
#include "context/grants.hpp"
#include "context/icon.hpp"
#include "context/manifests.hpp"
#include "shell/core/lifetime/fatal.hpp"

#include <pthread.h>

#include <cstdio>
#include <source_location>

namespace context {

namespace {

[[noreturn]] void stop(std::string_view diagnostic, const std::source_location& where) {
  // A failed thread-name lookup and an empty name both give the placeholder <unnamed>.
  char thread[64] = "";
  if (pthread_getname_np(pthread_self(), thread, sizeof thread) != 0 || thread[0] == '\0')
    std::snprintf(thread, sizeof thread, "<unnamed>");
  std::string report = "thread '";
  report.append(thread).append("' stopped at ").append(where.file_name());
  report.append(1, ':').append(std::to_string(where.line())).append(1, ':').append(std::to_string(where.column()));
  report.append(": ").append(diagnostic);
  std::fprintf(stderr, "%s\n", report.c_str());
  // Flushed before the throw so that the report is written out before any handler or termination
  // runs.
  std::fflush(stderr);
  throw shell::FatalStop(std::move(report));
}

// The value of a parse, or the fatal stop with the parser's diagnostic, located at the caller.
template <class T, class E>
T parsed(std::expected<T, E> result, std::source_location where = std::source_location::current()) {
  // The default argument is evaluated at the call site, so the reported location is the parse in
  // the caller, not this line.
  if (!result) stop(result.error().diagnostic(), where);
  return std::move(*result);
}

// One grant's entries: local, then each remote address pattern, every entry for the window
// label patterns and no web-view label pattern. Each text is parsed once and shared.
std::vector<shell::GrantEntry> grant_entries(const ParsedTexts& texts) {
  std::vector<shell::SharedLabelPattern> windows;
  for (std::string_view label : texts.window_labels)
    windows.push_back(std::make_shared<const shell::LabelPattern>(parsed(shell::parse_label_pattern(label))));
  std::vector<shell::GrantEntry> entries;
  // The local entry has a null remote. With the default texts the list holds five entries: the
  // local one, then one per remote address pattern, all sharing the same three window patterns.
  entries.push_back({.remote = nullptr, .windows = windows});
  for (std::string_view address : texts.remote_addresses) {
    auto pattern = std::make_shared<const shell::UrlPattern>(parsed(shell::parse_remote_address_pattern(address)));
    entries.push_back({.remote = std::move(pattern), .windows = windows});
  }
  return entries;
}

}  // namespace

shell::GeneratedContext build_context(shell::EmbeddedAssetTable assets) { return build_context(std::move(assets), {}); }

shell::GeneratedContext build_context(shell::EmbeddedAssetTable assets, const ParsedTexts& texts) {
  shell::ConfigurationRecord config = make_configuration_record();
  auto asset_block = std::make_unique<shell::EmbeddedAssetTable>(std::move(assets));
  shell::PackageInfo package = make_package_info(parsed(shell::parse_semantic_version(texts.version)));
  shell::Manifests manifests = make_manifests();

  auto plan = resolve_permission_list(manifests, permission_list());
  // A resolve failure carries plain text rather than a parser diagnostic, so it is stopped here
  // with this line's location.
  if (!plan) stop(plan.error(), std::source_location::current());
  std::vector<shell::GrantEntry> entries = grant_entries(texts);
  // The asset path scope is read from config before config is moved into the result below;
  // reversing that order would read a moved-from record.
  shell::ResolvedTable resolved =
      make_resolved_table(std::move(*plan), entries, config.app.security.asset_addresses.path_scope);

  shell::PermissionGate gate = shell::create_permission_gate(std::move(manifests), std::move(resolved));
  return shell::GeneratedContext{
      .config = std::move(config),
      .assets = std::move(asset_block),
      .default_window_icon =
          shell::Image{
              .pixels = std::span<const std::uint8_t>(window_icon_pixels()), .width = icon_size, .height = icon_size},
      .bytes = std::nullopt,
      .package = std::move(package),
      .gate = std::move(gate),
      .page_api_scripts = page_api_scripts()};
}

}  // namespace context
