#pragma once
// The resolved permission table: the application's grants in their final form. For every
// page-service command a page may call, the grant entries that say from which pages and in
// which windows; the grant scopes those entries name; the scopes that apply to every command of
// a service; and whether the application's own commands are held to the table too.

#include "shell/acl/scope_value.hpp"
#include "shell/base/url_pattern.hpp"
#include "shell/base/wildcard.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// Entries share one parsed pattern per text.
using SharedLabelPattern = std::shared_ptr<const LabelPattern>;
using SharedAddressPattern = std::shared_ptr<const UrlPattern>;

struct GrantEntry {
  // The execution context: local pages (null), or remote pages whose address this matches.
  SharedAddressPattern remote = {};
  std::vector<SharedLabelPattern> windows = {};
  std::vector<SharedLabelPattern> webviews = {};
  std::optional<std::uint64_t> scope_id = {};

  bool local() const { return remote == nullptr; }
};

// Command key ("plugin:fs|copy_file") to its grant entries.
using CommandGrants = std::map<std::string, std::vector<GrantEntry>, std::less<>>;
using GrantScopes = std::map<std::uint64_t, Scope>;
// Service name as in the manifests ("fs", "core:app") to its service-wide scope.
using ServiceWideScopes = std::map<std::string, Scope, std::less<>>;

struct ResolvedTable {
  CommandGrants allowed = {};
  CommandGrants denied = {};
  GrantScopes grant_scopes = {};
  ServiceWideScopes service_wide = {};
  // Whether a local page's call of an application command (no "plugin:" prefix) is held to the
  // table; when false it passes without a look.
  bool app_command_flag = false;
};

}  // namespace shell
