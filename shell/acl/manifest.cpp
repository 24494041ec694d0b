/*
 * Builds the key under which a page calls a service's command and the identifiers of the command
 * rule's allow and deny permissions, and splits qualified identifiers.
 * add_command_rule_permissions names both permissions through command_permission_id and puts them
 * into the caller's map.
 */
#include "shell/acl/manifest.hpp"

#include <algorithm>

namespace shell {

namespace {
constexpr std::string_view builtin_service_prefix = "core:";
}

std::string command_key(std::string_view service, std::string_view command) {
  // Only one leading "core:" is dropped, so "core:app" and "app" give the same key.
  if (service.starts_with(builtin_service_prefix)) service.remove_prefix(builtin_service_prefix.size());
  std::string key;
  key.reserve(page_service_prefix.size() + service.size() + 1 + command.size());
  key.append(page_service_prefix).append(service).append(1, '|').append(command);
  return key;
}

std::string command_permission_id(std::string_view prefix, std::string_view command) {
  std::string id;
  id.reserve(prefix.size() + command.size());
  id.append(prefix).append(command);
  // Only the part after the prefix is rewritten: "allow-" and "copy_file" give "allow-copy-file".
  std::replace(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), '_', '-');
  return id;
}

void add_command_rule_permissions(PermissionMap& permissions, std::string_view command) {
  Permission allow{.identifier = command_permission_id("allow-", command), .commands_allowed = {std::string(command)}};
  Permission deny{.identifier = command_permission_id("deny-", command), .commands_denied = {std::string(command)}};
  std::string allow_key = allow.identifier;
  std::string deny_key = deny.identifier;
  // emplace leaves an entry already stored under the same identifier as it is.
  permissions.emplace(std::move(allow_key), std::move(allow));
  permissions.emplace(std::move(deny_key), std::move(deny));
}

QualifiedId split_qualified_id(std::string_view id) {
  // The last colon splits the text, so "core:path:default" gives "core:path" and "default". Both
  // views point into `id` and must not outlive it.
  auto colon = id.rfind(':');
  if (colon == std::string_view::npos) return {{}, id};
  return {id.substr(0, colon), id.substr(colon + 1)};
}

}  // namespace shell
