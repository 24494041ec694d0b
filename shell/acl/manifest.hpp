#pragma once
// Permission manifests: what each page service offers to be granted. One manifest per service
// name; each holds named permissions (commands allowed or denied, with scope values where the
// service has a scope), named permission sets and a default permission set.

#include "shell/acl/scope_value.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Permission {
  std::string identifier = {};
  std::vector<std::string> commands_allowed = {};  // bare command names of the manifest's service
  std::vector<std::string> commands_denied = {};
  std::optional<std::string> description = {};
  std::optional<ScopeList> scope_allow = {};  // absent is not the same as empty
  std::optional<ScopeList> scope_deny = {};
  std::optional<std::vector<std::uint8_t>> kinds = {};
  std::optional<std::uint64_t> number = {};  // zero stands for absent and is never stored

  friend bool operator==(const Permission&, const Permission&) = default;
};

struct PermissionSet {
  std::string identifier = {};
  std::string text = {};
  // Plain identifiers name a permission or set of the same manifest ("default" its default
  // set); qualified ones ("core:path:default") name one in the manifest of another service.
  std::vector<std::string> members = {};

  friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

// Maps keyed by text are ordered byte-wise, a key that is a prefix of another first.
using PermissionMap = std::map<std::string, Permission, std::less<>>;
using PermissionSetMap = std::map<std::string, PermissionSet, std::less<>>;

struct PermissionManifest {
  std::optional<PermissionSet> default_set = {};  // held apart from `sets`
  std::optional<nlohmann::json> json = {};
  PermissionMap permissions = {};
  PermissionSetMap sets = {};

  friend bool operator==(const PermissionManifest&, const PermissionManifest&) = default;
};

// Service name ("core:app", "fs", ...) to manifest.
using Manifests = std::map<std::string, PermissionManifest, std::less<>>;

// The prefix of every page-service command name.
inline constexpr std::string_view page_service_prefix = "plugin:";

// The command key under which a page calls `command` of `service`: "plugin:", the service name
// without a leading "core:", "|", the command ("plugin:app|app_hide", "plugin:fs|copy_file").
std::string command_key(std::string_view service, std::string_view command);

// The identifier the command rule gives a command: `prefix` ("allow-" or "deny-") followed by
// the command with every "_" as "-".
std::string command_permission_id(std::string_view prefix, std::string_view command);

// The two permissions of the command rule for `command`: "allow-..." allowing only it and
// "deny-..." denying only it; inserted into `permissions`.
void add_command_rule_permissions(PermissionMap& permissions, std::string_view command);

// A qualified identifier "service:identifier" split at its last ":"; a plain identifier gives
// an empty service.
struct QualifiedId {
  std::string_view service = {};
  std::string_view identifier = {};
};
QualifiedId split_qualified_id(std::string_view id);

}  // namespace shell
