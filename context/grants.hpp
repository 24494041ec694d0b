#pragma once
// The application's grants: its permission list, and how that list is worked out through the
// permission manifests into grants per command key, grant scopes and scope values per service.

#include "shell/acl/manifest.hpp"
#include "shell/acl/resolved_table.hpp"
#include "shell/records/config.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace context {

// One identifier of a permission list: a permission, a permission set or "default" of the
// manifest `service`. With `scope_urls`, every grant it yields carries a grant scope of its own
// whose allow values are these address patterns (as {"url": text}).
struct PermissionListItem {
  std::string_view service;
  std::string_view identifier;
  std::span<const std::string_view> scope_urls = {};
};

// The application's permission list, in order.
std::span<const PermissionListItem> permission_list();

// Command key to its grants in the order reached, each with its grant scope id or none.
using GrantsByKey = std::map<std::string, std::vector<std::optional<std::uint64_t>>, std::less<>>;

struct GrantPlan {
  GrantsByKey allowed;
  GrantsByKey denied;
  std::map<std::uint64_t, shell::Scope> grant_scopes;
  // Service name to the scope values of every permission reached in it, in the order reached.
  std::map<std::string, shell::Scope, std::less<>> service_scopes;
};

// Expands each item into permissions (a set stands for its members, each expanded in turn);
// every permission reached adds, each time, one grant to the key of each command it allows
// (or denies). Fails on an identifier that no manifest holds.
std::expected<GrantPlan, std::string> resolve_permission_list(const shell::Manifests& manifests,
                                                              std::span<const PermissionListItem> list);

// The resolved permission table of `plan`: each grant becomes a copy of `grant_entries` carrying
// the grant's scope id. The file-system service's service-wide scope starts with the paths the
// asset address scheme may serve, followed by the scope values its permissions reached.
shell::ResolvedTable make_resolved_table(GrantPlan plan, std::span<const shell::GrantEntry> grant_entries,
                                         const shell::AssetPathScope& asset_paths);

}  // namespace context
