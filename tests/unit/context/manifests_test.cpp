// The sixteen permission manifests: order, counts, the command rule's identifiers and the
// file-system service's permissions, folder scopes and sets.

#include "context/manifests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;

// Builds the manifests once, on first use, and hands every test the same map, so make_manifests
// runs a single time per test process and no test may change what it returns.
const shell::Manifests& manifests() {
  static const shell::Manifests m = context::make_manifests();
  return m;
}
// Looks a service up with at(), so an unknown name throws std::out_of_range, which GoogleTest
// reports as a failure of the calling test rather than returning an empty manifest.
const shell::PermissionManifest& manifest(const std::string& name) { return manifests().at(name); }

// Copies the keys in the map's own iteration order, which lets ElementsAre check order and count
// in one comparison.
template <class Map>
std::vector<std::string> keys(const Map& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

// Gives the one-based position of a key in iteration order, so the first key gives 1. For a
// missing key the expectation fails and find returns end(), so the result is the size plus one and
// the comparison that uses it fails as well.
template <class Map>
std::size_t index_of(const Map& map, const std::string& key) {
  auto it = map.find(key);
  EXPECT_NE(it, map.end()) << key;
  return static_cast<std::size_t>(std::distance(map.begin(), it)) + 1;
}

// Keys sort byte by byte, so "core" precedes every "core:..." name it prefixes, and all of those
// precede "dialog". ElementsAre also pins the count at sixteen.
TEST(ManifestsTest, SixteenServicesInByteOrder) {
  EXPECT_THAT(keys(manifests()), ElementsAre("core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                             "core:resources", "core:tray", "core:webview", "core:window", "dialog",
                                             "fs", "http", "os", "process", "store"));
}

TEST(ManifestsTest, PermissionAndDefaultSetCounts) {
  struct Row {
    std::string service;
    std::size_t permissions, default_members, sets;
  };
  // Each row holds the expected permissions, default-set members and named sets for one service.
  // "fs" is the only service with named sets, and "core" has no permissions of its own while its
  // default set lists nine members.
  for (const Row& row : std::vector<Row>{{"core", 0, 9, 0},
                                         {"core:app", 30, 8, 0},
                                         {"core:event", 8, 4, 0},
                                         {"core:image", 10, 5, 0},
                                         {"core:menu", 44, 22, 0},
                                         {"core:path", 16, 8, 0},
                                         {"core:resources", 2, 1, 0},
                                         {"core:tray", 24, 12, 0},
                                         {"core:webview", 36, 4, 0},
                                         {"core:window", 156, 28, 0},
                                         {"dialog", 10, 5, 0},
                                         {"fs", 136, 3, 151},
                                         {"http", 10, 5, 0},
                                         {"os", 16, 7, 0},
                                         {"process", 4, 2, 0},
                                         {"store", 28, 14, 0}}) {
    const auto& m = manifest(row.service);
    EXPECT_EQ(m.permissions.size(), row.permissions) << row.service;
    // Asserted rather than expected, because the lines after it dereference the default set.
    ASSERT_TRUE(m.default_set) << row.service;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->text, "");
    EXPECT_EQ(m.default_set->members.size(), row.default_members) << row.service;
    EXPECT_EQ(m.sets.size(), row.sets) << row.service;
    // No manifest in this table carries a json value.
    EXPECT_FALSE(m.json) << row.service;
    for (const auto& [key, p] : m.permissions) {
      // The map key and the permission's own identifier field must agree, so a lookup by key and a
      // report by identifier name the same permission.
      EXPECT_EQ(key, p.identifier);
      // Of all the optional fields, only allow scopes may be set, and only in "fs", where the
      // scope-... permissions hold them.
      EXPECT_FALSE(p.description || p.kinds || p.number || p.scope_deny) << row.service << " " << key;
      if (row.service != "fs") {
        EXPECT_FALSE(p.scope_allow) << row.service << " " << key;
      }
    }
  }
}

TEST(ManifestsTest, CommandRuleIdentifiersAndPrefixOrder) {
  const auto& window = manifest("core:window").permissions;
  EXPECT_EQ(window.begin()->first, "allow-activity-name");
  // "deny-activity-name" at 79 means 78 keys sort before it, half of the window manifest's 156
  // permissions.
  EXPECT_EQ(index_of(window, "deny-activity-name"), 79u);
  EXPECT_EQ(window.rbegin()->first, "deny-unminimize");
  // A key sorts before any longer key it prefixes, so "allow-remove" must come before
  // "allow-remove-at". The tray pair checks the same rule.
  EXPECT_LT(index_of(manifest("core:menu").permissions, "allow-remove"),
            index_of(manifest("core:menu").permissions, "allow-remove-at"));
  EXPECT_LT(index_of(manifest("core:tray").permissions, "allow-set-icon"),
            index_of(manifest("core:tray").permissions, "allow-set-icon-as-template"));

  const auto& store = manifest("store").permissions;
  EXPECT_EQ(store.begin()->first, "allow-clear");
  EXPECT_EQ(store.rbegin()->first, "deny-values");
  // Positions one apart prove the two keys are adjacent, with no other store key sorting between
  // them.
  EXPECT_EQ(index_of(store, "allow-get") + 1, index_of(store, "allow-get-store"));
  EXPECT_EQ(index_of(store, "deny-get") + 1, index_of(store, "deny-get-store"));

  // An allow- permission names just its command, formed by dropping the prefix and turning hyphens
  // into underscores. For example, "allow-set-icon" allows "set_icon" and denies nothing.
  const auto& menu_icon = manifest("core:menu").permissions.at("allow-set-icon");
  EXPECT_THAT(menu_icon.commands_allowed, ElementsAre("set_icon"));
  EXPECT_TRUE(menu_icon.commands_denied.empty());
  EXPECT_THAT(manifest("core:menu").permissions.at("deny-set-as-help-menu-for-nsapp").commands_denied,
              ElementsAre("set_as_help_menu_for_nsapp"));
  // Each permission names only its own command, so "allow-fetch-cancel" does not also reach
  // "fetch_cancel_body" even though that name extends it.
  EXPECT_THAT(manifest("http").permissions.at("allow-fetch-cancel-body").commands_allowed,
              ElementsAre("fetch_cancel_body"));
  EXPECT_THAT(manifest("http").permissions.at("deny-fetch-cancel-body").commands_denied,
              ElementsAre("fetch_cancel_body"));
  EXPECT_THAT(manifest("http").permissions.at("allow-fetch-cancel").commands_allowed, ElementsAre("fetch_cancel"));
  // Two commands give exactly four permissions, with both allow- keys sorting first.
  EXPECT_THAT(keys(manifest("process").permissions),
              ElementsAre("allow-exit", "allow-restart", "deny-exit", "deny-restart"));
  EXPECT_THAT(keys(manifest("core:resources").permissions), ElementsAre("allow-close", "deny-close"));
  // The application service's own version command follows the rule too.
  EXPECT_THAT(manifest("core:app").permissions.at("allow-shell-version").commands_allowed,
              ElementsAre("shell_version"));
}

TEST(ManifestsTest, DefaultSetsKeepTheirListedOrder) {
  // Members are qualified "service:identifier" names and keep the order they are listed in, not a
  // sorted order.
  EXPECT_THAT(manifest("core").default_set->members,
              ElementsAre("core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                          "core:tray:default"));
  EXPECT_THAT(manifest("core:app").default_set->members,
              ElementsAre("allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
                          "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"));
  EXPECT_THAT(manifest("dialog").default_set->members,
              ElementsAre("allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"));
  // "deny-default" is a named set of the fs manifest, not a permission, so a default member may
  // name either.
  EXPECT_THAT(manifest("fs").default_set->members,
              ElementsAre("create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"));
  const auto& os = manifest("os");
  // The hostname permissions exist in the manifest but are kept out of its default set.
  EXPECT_THAT(os.default_set->members, ::testing::Not(::testing::Contains("allow-hostname")));
  EXPECT_TRUE(os.permissions.contains("allow-hostname") && os.permissions.contains("deny-hostname"));
  EXPECT_EQ(os.permissions.begin()->first, "allow-arch");
  EXPECT_EQ(os.permissions.rbegin()->first, "deny-version");
  // Every default member of the services names an allow permission of its own manifest.
  for (const auto& [name, m] : manifests()) {
    // "core" is skipped because its members name other manifests' defaults. "fs" is skipped
    // because its members are group permissions and a set rather than allow- names.
    if (name == "core" || name == "fs") continue;
    for (const std::string& member : m.default_set->members) {
      EXPECT_TRUE(member.starts_with("allow-") && m.permissions.contains(member)) << name << " " << member;
    }
  }
}

// Collects the "path" texts of a permission's allow scopes in order, and returns nothing when it
// has none. A value that is not a one-entry map with a "path" text fails the expectation and is
// left out.
std::vector<std::string> paths(const shell::Permission& p) {
  std::vector<std::string> out;
  if (!p.scope_allow) return out;
  for (const shell::ScopeValue& v : *p.scope_allow) {
    EXPECT_TRUE(v.map() != nullptr && v.map()->size() == 1 && v.text_at("path") != nullptr) << p.identifier;
    if (const std::string* t = v.text_at("path")) out.push_back(*t);
  }
  return out;
}

TEST(FileSystemManifestTest, PermissionsInByteOrder) {
  const auto& p = manifest("fs").permissions;
  EXPECT_EQ(p.begin()->first, "allow-copy-file");
  // These positions pin the byte order inside the scope group. "scope" is at 59 and "scope-app" at
  // 60; since '-' sorts before 'c', "scope-app-recursive" at 62 still comes before
  // "scope-appcache" at 63.
  EXPECT_EQ(index_of(p, "create-app-specific-dirs"), 26u);
  EXPECT_EQ(index_of(p, "scope"), 59u);
  EXPECT_EQ(index_of(p, "scope-app"), 60u);
  EXPECT_EQ(index_of(p, "scope-app-recursive"), 62u);
  EXPECT_EQ(index_of(p, "scope-appcache"), 63u);
  EXPECT_EQ(p.rbegin()->first, "write-files");
  // 'a' sorts before 'e', so "deny-watch" sits right before the web-view pair, and the pair sits
  // right before "deny-write".
  EXPECT_EQ(index_of(p, "deny-watch") + 1, index_of(p, "deny-webview-data-linux"));
  EXPECT_EQ(index_of(p, "deny-webview-data-windows") + 1, index_of(p, "deny-write"));
}

TEST(FileSystemManifestTest, CommandAndGroupPermissions) {
  const auto& p = manifest("fs").permissions;
  // Allow and deny are not mirror images here: allowing "write_file" also allows "open" and
  // "write", while the deny side names only "write_file".
  EXPECT_THAT(p.at("allow-write-file").commands_allowed, ElementsAre("write_file", "open", "write"));
  EXPECT_THAT(p.at("deny-write-file").commands_denied, ElementsAre("write_file"));
  EXPECT_THAT(p.at("allow-read-text-file-lines").commands_allowed,
              ElementsAre("read_text_file_lines", "read_text_file_lines_next"));
  EXPECT_THAT(p.at("deny-read-text-file-lines").commands_denied, ElementsAre("read_text_file_lines"));
  EXPECT_THAT(p.at("allow-read-text-file-lines-next").commands_allowed, ElementsAre("read_text_file_lines_next"));
  // A group permission may list a permission identifier such as "scope-app-index" next to its
  // commands.
  EXPECT_THAT(p.at("create-app-specific-dirs").commands_allowed, ElementsAre("mkdir", "scope-app-index"));
  EXPECT_EQ(p.at("read-app-specific-dirs-recursive").commands_allowed.size(), 7u);
  EXPECT_EQ(p.at("read-app-specific-dirs-recursive").commands_allowed.back(), "scope-app-recursive");
  EXPECT_EQ(p.at("read-all").commands_allowed.size(), 14u);
  EXPECT_EQ(p.at("write-files").commands_allowed.size(), 9u);
  // These three permissions carry no commands and no scope at all; the two web-view ones are
  // members of the "deny-default" set checked below.
  for (const char* empty : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) {
    const auto& e = p.at(empty);
    EXPECT_TRUE(e.commands_allowed.empty() && e.commands_denied.empty() && !e.scope_allow) << empty;
  }
}

TEST(FileSystemManifestTest, FolderScopes) {
  const auto& p = manifest("fs").permissions;
  EXPECT_THAT(paths(p.at("scope-app")),
              ElementsAre("$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
                          "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"));
  EXPECT_THAT(paths(p.at("scope-app-index")),
              ElementsAre("$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"));
  EXPECT_EQ(paths(p.at("scope-app-recursive")).size(), 10u);
  EXPECT_THAT(paths(p.at("scope-audio")), ElementsAre("$AUDIO", "$AUDIO/*"));
  EXPECT_THAT(paths(p.at("scope-audio-index")), ElementsAre("$AUDIO"));
  EXPECT_THAT(paths(p.at("scope-localdata-recursive")), ElementsAre("$LOCALDATA", "$LOCALDATA/**"));

  // Counts scoped permissions and their path values over the whole fs manifest, and records in key
  // order which permissions reach "$HOME" or "$APPDATA".
  std::size_t scoped = 0, values = 0;
  std::vector<std::string> with_home, with_appdata;
  for (const auto& [id, perm] : p) {
    if (!perm.scope_allow) continue;
    ++scoped;
    // Scoped permissions are pure scopes: each one is named scope-... and allows no command.
    EXPECT_TRUE(perm.commands_allowed.empty() && id.starts_with("scope-")) << id;
    auto ps = paths(perm);
    values += ps.size();
    if (std::ranges::count(ps, "$HOME")) with_home.push_back(id);
    if (std::ranges::count(ps, "$APPDATA")) with_appdata.push_back(id);
  }
  // Of the 136 fs permissions, 75 carry allow scopes, and together they hold 145 path values.
  EXPECT_EQ(scoped, 75u);
  EXPECT_EQ(values, 145u);
  // ElementsAre fails on any extra permission, so only these ids may name the folder.
  EXPECT_THAT(with_home, ElementsAre("scope-home", "scope-home-index", "scope-home-recursive"));
  EXPECT_THAT(with_appdata, ElementsAre("scope-app", "scope-app-index", "scope-app-recursive", "scope-appdata",
                                        "scope-appdata-index", "scope-appdata-recursive"));
}

TEST(FileSystemManifestTest, PermissionSets) {
  const auto& m = manifest("fs");
  const auto& sets = m.sets;
  // Set keys sort like permission keys: the two allow-app-meta sets open the map, and
  // "deny-default" closes it after every allow- set.
  EXPECT_EQ(sets.begin()->first, "allow-app-meta");
  EXPECT_EQ(std::next(sets.begin())->first, "allow-app-meta-recursive");
  EXPECT_EQ(std::prev(sets.end(), 2)->first, "allow-video-write-recursive");
  EXPECT_EQ(sets.rbegin()->first, "deny-default");
  // An allow- set pairs one group permission with one folder scope, for example read-all with
  // scope-exe.
  EXPECT_THAT(sets.at("allow-exe-read").members, ElementsAre("read-all", "scope-exe"));
  EXPECT_THAT(sets.at("allow-app-meta").members, ElementsAre("read-meta", "scope-app-index"));
  EXPECT_THAT(sets.at("allow-home-write-recursive").members, ElementsAre("write-all", "scope-home-recursive"));
  EXPECT_THAT(sets.at("deny-default").members, ElementsAre("deny-webview-data-linux", "deny-webview-data-windows"));
  // "deny-default" exists only as a set name.
  EXPECT_FALSE(m.permissions.contains("deny-default"));
  for (const auto& [id, set] : sets) {
    EXPECT_EQ(id, set.identifier);
    EXPECT_EQ(set.text, "");
    // Every member must be a permission of fs itself, so a set that names another set or another
    // service's permission fails here.
    for (const std::string& member : set.members) EXPECT_TRUE(m.permissions.contains(member)) << id << " " << member;
  }
}

}  // namespace
