/*
 * Works out the application's permission list into the resolved permission table in two stages.
 * Resolver walks each list item through the manifests: a set stands for its members, and a
 * permission adds one grant to the key of each command it allows or denies and appends its scope
 * values to its service's scope. An item that carries scope URLs gives each allowed grant its own
 * numbered grant scope. make_resolved_table then turns each grant into copies of the caller's
 * grant entries and seeds the file-system scope with the asset paths.
 */
#include "context/grants.hpp"

#include <array>

namespace context {

namespace {

// What the page fetch service may fetch, for the grants that carry a grant scope.
constexpr std::string_view fetch_urls[] = {"https://*:*", "file://*:*", "http://*:*", "asset://localhost/*"};

// Order matters: grants under a key and grant scope ids are assigned in the order items are
// reached. An identifier reached more than once adds its grants again each time, because nothing
// is merged. The two http default items expand the same set twice, the second time with
// fetch_urls, so each command that default allows gets one unscoped grant and one grant with its
// own scope.
constexpr PermissionListItem list[] = {{"core", "default"},
                                       {"core:app", "default"},
                                       {"core:app", "allow-app-hide"},
                                       {"core:app", "allow-app-show"},
                                       {"core:app", "allow-default-window-icon"},
                                       {"core:app", "allow-name"},
                                       {"core:app", "allow-set-app-theme"},
                                       {"core:event", "default"},
                                       {"core:event", "allow-emit"},
                                       {"core:event", "allow-listen"},
                                       {"core:image", "default"},
                                       {"core:menu", "default"},
                                       {"core:path", "default"},
                                       {"core:resources", "default"},
                                       {"core:tray", "default"},
                                       {"core:tray", "allow-new"},
                                       {"core:tray", "allow-set-icon"},
                                       {"core:tray", "allow-set-menu"},
                                       {"core:tray", "allow-set-title"},
                                       {"core:tray", "allow-set-tooltip"},
                                       {"core:tray", "allow-set-visible"},
                                       {"core:webview", "default"},
                                       {"core:webview", "allow-clear-all-browsing-data"},
                                       {"core:webview", "allow-create-webview"},
                                       {"core:webview", "allow-create-webview-window"},
                                       {"core:webview", "allow-get-all-webviews"},
                                       {"core:webview", "allow-internal-toggle-devtools"},
                                       {"core:webview", "allow-print"},
                                       {"core:webview", "allow-set-webview-background-color"},
                                       {"core:webview", "allow-set-webview-focus"},
                                       {"core:webview", "allow-set-webview-position"},
                                       {"core:webview", "allow-set-webview-size"},
                                       {"core:webview", "allow-set-webview-zoom"},
                                       {"core:window", "default"},
                                       {"core:window", "allow-center"},
                                       {"core:window", "allow-close"},
                                       {"core:window", "allow-create"},
                                       {"core:window", "allow-destroy"},
                                       {"core:window", "allow-hide"},
                                       {"core:window", "allow-internal-toggle-maximize"},
                                       {"core:window", "allow-is-fullscreen"},
                                       {"core:window", "allow-maximize"},
                                       {"core:window", "allow-minimize"},
                                       {"core:window", "allow-set-always-on-top"},
                                       {"core:window", "allow-set-closable"},
                                       {"core:window", "allow-set-focus"},
                                       {"core:window", "allow-set-fullscreen"},
                                       {"core:window", "allow-set-icon"},
                                       {"core:window", "allow-set-maximizable"},
                                       {"core:window", "allow-set-minimizable"},
                                       {"core:window", "allow-set-position"},
                                       {"core:window", "allow-set-resizable"},
                                       {"core:window", "allow-set-size"},
                                       {"core:window", "allow-set-title"},
                                       {"core:window", "allow-show"},
                                       {"core:window", "allow-start-dragging"},
                                       {"core:window", "allow-toggle-maximize"},
                                       {"core:window", "allow-unmaximize"},
                                       {"core:window", "allow-unminimize"},
                                       {"dialog", "default"},
                                       {"dialog", "allow-ask"},
                                       {"dialog", "allow-confirm"},
                                       {"dialog", "allow-message"},
                                       {"dialog", "allow-open"},
                                       {"dialog", "allow-save"},
                                       {"fs", "default"},
                                       {"fs", "allow-app-read"},
                                       {"fs", "allow-app-write"},
                                       {"fs", "allow-app-read-recursive"},
                                       {"fs", "allow-app-write-recursive"},
                                       {"fs", "allow-appcache-write"},
                                       {"fs", "allow-appcache-write-recursive"},
                                       {"fs", "allow-appconfig-write"},
                                       {"fs", "allow-appconfig-write-recursive"},
                                       {"fs", "allow-appdata-write"},
                                       {"fs", "allow-appdata-write-recursive"},
                                       {"fs", "allow-copy-file"},
                                       {"fs", "allow-exists"},
                                       {"fs", "allow-read-dir"},
                                       {"fs", "allow-read-file"},
                                       {"fs", "allow-size"},
                                       {"fs", "allow-unwatch"},
                                       {"fs", "allow-watch"},
                                       {"fs", "allow-write-file"},
                                       {"http", "default"},
                                       {"http", "allow-fetch"},
                                       {"http", "allow-fetch-cancel"},
                                       {"http", "allow-fetch-read-body"},
                                       {"http", "allow-fetch-send"},
                                       {"http", "default", fetch_urls},
                                       {"os", "allow-hostname"},
                                       {"os", "allow-locale"},
                                       {"process", "default"},
                                       {"process", "allow-exit"},
                                       {"process", "allow-restart"},
                                       {"store", "default"}};

// Builds the error text as what, then service, then a colon and id when id is not empty. For
// example, ("no permission manifest: ", "fs", {}) gives "no permission manifest: fs".
std::unexpected<std::string> failure(std::string_view what, std::string_view service, std::string_view id) {
  std::string text(what);
  text.append(service);
  if (!id.empty()) text.append(1, ':').append(id);
  return std::unexpected(std::move(text));
}

// Deeper nesting than this can only be a set that (indirectly) contains itself.
constexpr int max_depth = 16;

// Accumulates one GrantPlan across all add calls. It holds a reference to the manifests, so it
// must not outlive them.
class Resolver {
 public:
  explicit Resolver(const shell::Manifests& manifests) : manifests_(manifests) {}

  // The item's scope URLs stay current for the whole expansion, so every permission reached from
  // this item, however deep, takes its grant scopes from them. The next add replaces them.
  std::expected<void, std::string> add(const PermissionListItem& item) {
    scope_urls_ = item.scope_urls;
    return expand(item.service, item.identifier, 0);
  }

  // Moves the plan out, so call it once, after the last add.
  GrantPlan take() { return std::move(plan_); }

 private:
  // Depth starts at 0 and grows by one per set level. A set that reaches itself therefore fails at
  // depth 17 instead of recursing without end.
  std::expected<void, std::string> expand(std::string_view service, std::string_view id, int depth) {
    if (depth > max_depth) return failure("permission set contains itself: ", service, id);
    auto manifest = manifests_.find(service);
    if (manifest == manifests_.end()) return failure("no permission manifest: ", service, {});
    const shell::PermissionManifest& m = manifest->second;

    const shell::PermissionSet* set = nullptr;
    // Lookup order: "default" goes to the default set when the manifest has one. Otherwise a
    // permission with that id is added directly, and only then is a set of that id tried. A
    // permission therefore wins over a set of the same name, and "default" in a manifest without a
    // default set is looked up like any other id.
    if (id == "default" && m.default_set) {
      set = &*m.default_set;
    } else if (auto p = m.permissions.find(id); p != m.permissions.end()) {
      add_permission(manifest->first, p->second);
      return {};
    } else if (auto s = m.sets.find(id); s != m.sets.end()) {
      set = &s->second;
    }
    if (set == nullptr) return failure("no such permission or set: ", service, id);
    for (const std::string& member : set->members) {
      auto [member_service, member_id] = shell::split_qualified_id(member);
      // A member whose split yields no service is looked up in the manifest that holds the set.
      if (member_service.empty()) member_service = manifest->first;
      // The first failing member ends the expansion. Grants from earlier members stay in the plan,
      // but resolve_permission_list then returns only the error.
      if (auto r = expand(member_service, member_id, depth + 1); !r) return r;
    }
    return {};
  }

  // Keys use the manifest's own name. Each allowed command gets its own scope id, one per command
  // and not per permission, while denied grants never carry a grant scope. Scope values are
  // appended, so a permission reached twice contributes its values twice.
  void add_permission(const std::string& service, const shell::Permission& permission) {
    for (const std::string& command : permission.commands_allowed)
      plan_.allowed[shell::command_key(service, command)].push_back(next_scope_id());
    for (const std::string& command : permission.commands_denied)
      plan_.denied[shell::command_key(service, command)].push_back(std::nullopt);
    if (permission.scope_allow || permission.scope_deny) {
      shell::Scope& scope = plan_.service_scopes[service];
      if (permission.scope_allow)
        scope.allow.insert(scope.allow.end(), permission.scope_allow->begin(), permission.scope_allow->end());
      if (permission.scope_deny)
        scope.deny.insert(scope.deny.end(), permission.scope_deny->begin(), permission.scope_deny->end());
    }
  }

  // With no scope URLs the grant is unscoped. Otherwise a new scope holds one {"url": text} value
  // per pattern. Ids count up from 1 as the map grows, so the first scoped grant gets 1 and the
  // second gets 2. With fetch_urls, each allowed command gets its own copy of the four values.
  std::optional<std::uint64_t> next_scope_id() {
    if (scope_urls_.empty()) return std::nullopt;
    shell::Scope scope;
    for (std::string_view url : scope_urls_) scope.allow.push_back(shell::ScopeValue::single_entry("url", url));
    std::uint64_t id = plan_.grant_scopes.size() + 1;
    plan_.grant_scopes.emplace(id, std::move(scope));
    return id;
  }

  const shell::Manifests& manifests_;
  std::span<const std::string_view> scope_urls_;
  GrantPlan plan_;
};

}  // namespace

std::span<const PermissionListItem> permission_list() { return list; }

// Items are added in list order. The first failure returns its text and drops the partial plan.
std::expected<GrantPlan, std::string> resolve_permission_list(const shell::Manifests& manifests,
                                                              std::span<const PermissionListItem> items) {
  Resolver resolver(manifests);
  for (const PermissionListItem& item : items)
    if (auto r = resolver.add(item); !r) return std::unexpected(std::move(r.error()));
  return resolver.take();
}

namespace {

// Each key's grants become grant-major copies of the entries. For example, two grants (none, 1)
// with five entries give ten: five unscoped, then five with scope id 1. An empty grant_entries
// still leaves the key in the table, with an empty list.
shell::CommandGrants make_entries(const GrantsByKey& grants, std::span<const shell::GrantEntry> grant_entries) {
  shell::CommandGrants table;
  for (const auto& [key, scope_ids] : grants) {
    std::vector<shell::GrantEntry> entries;
    entries.reserve(scope_ids.size() * grant_entries.size());
    for (const std::optional<std::uint64_t>& scope_id : scope_ids) {
      for (const shell::GrantEntry& entry : grant_entries) {
        entries.push_back(entry);
        // Only the copy's scope id is overwritten; the shared remote and window patterns are kept
        // as they are.
        entries.back().scope_id = scope_id;
      }
    }
    table.emplace(key, std::move(entries));
  }
  return table;
}

// Each path becomes one single-entry {"path": text} scope value.
void append_paths(shell::ScopeList& values, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) values.push_back(shell::ScopeValue::single_entry("path", path));
}

}  // namespace

shell::ResolvedTable make_resolved_table(GrantPlan plan, std::span<const shell::GrantEntry> grant_entries,
                                         const shell::AssetPathScope& asset_paths) {
  shell::ResolvedTable table{.allowed = make_entries(plan.allowed, grant_entries),
                             .denied = make_entries(plan.denied, grant_entries),
                             .grant_scopes = std::move(plan.grant_scopes)};
  // Seeding happens only when some reached permission gave fs scope values. Otherwise fs gets no
  // service-wide scope at all, and no asset paths either.
  if (auto fs = plan.service_scopes.find("fs"); fs != plan.service_scopes.end()) {
    shell::Scope seeded;
    // The asset path scope is either a plain list of allow paths or an allow and deny split. With
    // this application's configuration, the list form puts two allow values ahead of fs's own
    // values, which keep their order after them.
    if (const auto* allow = std::get_if<std::vector<std::string>>(&asset_paths)) {
      append_paths(seeded.allow, *allow);
    } else {
      const auto& split = std::get<shell::AllowDenyPaths>(asset_paths);
      append_paths(seeded.allow, split.allow);
      append_paths(seeded.deny, split.deny);
    }
    seeded.allow.insert(seeded.allow.end(), fs->second.allow.begin(), fs->second.allow.end());
    seeded.deny.insert(seeded.deny.end(), fs->second.deny.begin(), fs->second.deny.end());
    fs->second = std::move(seeded);
  }
  // Every service scope, including the seeded fs one, moves into the service-wide map.
  for (auto& [service, scope] : plan.service_scopes) table.service_wide.emplace(service, std::move(scope));
  table.app_command_flag = false;
  return table;
}

}  // namespace context
