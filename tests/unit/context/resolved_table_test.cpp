// The resolved permission table as the context builder makes it: what must hold for every row
// (a command that its service's manifest allows, five entries a grant with the grant's scope id,
// the local pattern then the four remote ones), and the scopes it carries.

#include "context/context.hpp"
#include "context/grants.hpp"
#include "context/manifests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds the full generated context once for the whole suite from an empty argument, and frees it
// after the last test. Every test only reads the gate's resolved table.
class ResolvedTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { context_ = new shell::GeneratedContext(context::build_context({})); }
  static void TearDownTestSuite() { delete context_; }
  static const shell::ResolvedTable& table() { return context_->gate.resolved(); }
  // Uses at(), so asking for a key with no row throws and fails the test.
  static const std::vector<shell::GrantEntry>& entries(const std::string& key) { return table().allowed.at(key); }
  static shell::GeneratedContext* context_;
};
shell::GeneratedContext* ResolvedTableTest::context_ = nullptr;

// The grants that the permission list reaches, as the context builder works them out.
const context::GrantPlan& plan() {
  // Resolves the permission list once. On failure it reports the error and returns an empty plan,
  // so the tests that assert a non-empty plan fail instead of working from a partial one.
  static const context::GrantPlan p = [] {
    auto resolved = context::resolve_permission_list(context::make_manifests(), context::permission_list());
    EXPECT_TRUE(resolved) << resolved.error();
    return resolved ? std::move(*resolved) : context::GrantPlan{};
  }();
  return p;
}

// Every row is a command of a page service that the service's manifest names, and some grant
// reaches it.
TEST_F(ResolvedTableTest, EveryRowIsACommandThatItsServicesManifestAllows) {
  // Collects every page command key that any manifest permission allows, using the same
  // command_key rule as the table's keys.
  const shell::Manifests manifests = context::make_manifests();
  std::set<std::string> named;  // every key a permission of a manifest allows
  for (const auto& [service, manifest] : manifests)
    for (const auto& [id, permission] : manifest.permissions)
      for (const auto& command : permission.commands_allowed) named.insert(shell::command_key(service, command));
  ASSERT_FALSE(table().allowed.empty());
  for (const auto& [key, list] : table().allowed) {
    // Keys must have the prefix-then-service, '|', command form that command_key produces.
    EXPECT_TRUE(key.starts_with(shell::page_service_prefix) && key.find('|') != std::string::npos) << key;
    EXPECT_TRUE(named.contains(key)) << key << " is allowed, and no manifest's permission names it";
    EXPECT_FALSE(list.empty()) << key;
  }
}

// Each grant of a key becomes its five entries (the local pattern, then the four remote ones),
// all with the grant's scope id; the rows are exactly the keys that grants reach.
TEST_F(ResolvedTableTest, EachGrantIsFiveEntriesWithItsScopeId) {
  const auto& grants = plan().allowed;
  ASSERT_FALSE(grants.empty());
  std::set<std::string> planned, rows;
  for (const auto& [key, list] : grants) planned.insert(key);
  for (const auto& [key, list] : table().allowed) rows.insert(key);
  // The table must have a row for each planned key and no other rows.
  EXPECT_EQ(rows, planned);
  for (const auto& [key, scope_ids] : grants) {
    const auto row = table().allowed.find(key);
    // A missing row has already been reported by the set comparison above.
    if (row == table().allowed.end()) continue;
    // Asserted because the loop below indexes the row by grant. For example, two grants need ten
    // entries.
    ASSERT_EQ(row->second.size(), 5 * scope_ids.size()) << key;
    for (std::size_t i = 0; i < row->second.size(); ++i) {
      // Integer division maps entries 0 to 4 to the first grant and entries 5 to 9 to the second.
      EXPECT_EQ(row->second[i].scope_id, scope_ids[i / 5]) << key << " #" << i;
      if (auto id = row->second[i].scope_id) {
        EXPECT_TRUE(table().grant_scopes.contains(*id)) << key << " #" << i;
      }
    }
  }
}

TEST_F(ResolvedTableTest, KeysRunInByteOrderWithPrefixesFirst) {
  const auto& allowed = table().allowed;
  // The first key comes from "core:app", whose keys drop "core:", so it sorts under "plugin:app".
  EXPECT_EQ(allowed.begin()->first, "plugin:app|app_hide");
  EXPECT_EQ(allowed.rbegin()->first, "plugin:window|unminimize");
  // A key missing from the table gets the table's size as its position.
  auto position = [&](const std::string& key) { return std::distance(allowed.begin(), allowed.find(key)); };
  EXPECT_LT(position("plugin:fs|read"), position("plugin:fs|read_dir"));
  // 'c' sorts before 'e', so "scope-app-index", which appears as a command, precedes "seek".
  EXPECT_LT(position("plugin:fs|scope-app-index"), position("plugin:fs|seek"));
  for (const auto& [key, list] : allowed) EXPECT_TRUE(key.starts_with("plugin:")) << key;
}

TEST_F(ResolvedTableTest, EveryGrantIsLocalThenTheFourRemotePatternsInEveryWindow) {
  const std::vector<std::string> remotes = {"https://*:*", "file://*", "http://*:*", "asset://localhost/*"};
  for (const auto& [key, list] : table().allowed) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const shell::GrantEntry& entry = list[i];
      // Every fifth entry, starting at 0, opens a new grant and is local. The next four follow
      // remotes in order; for example, entry 7 is remotes[1].
      if (i % 5 == 0) {
        EXPECT_TRUE(entry.local()) << key << " #" << i;
      } else {
        ASSERT_FALSE(entry.local()) << key << " #" << i;
        EXPECT_EQ(entry.remote->text(), remotes[i % 5 - 1]) << key << " #" << i;
      }
      std::vector<std::string> windows;
      for (const auto& p : entry.windows) windows.push_back(p->text());
      // Every entry names the same three window patterns in this order, and no web-view pattern.
      EXPECT_THAT(windows, ElementsAre("*", "PreView", "main")) << key;
      EXPECT_TRUE(entry.webviews.empty()) << key;
    }
  }
  // The third entry's pattern has no port part, unlike the grant scopes' "file://*:*".
  EXPECT_EQ(entries("plugin:app|app_hide")[2].remote->text().size(), 8u);
}

// Returns the text under key for each value. A value that is not a one-entry map with that text
// gets a placeholder, so the matcher shows the mismatch instead of dereferencing null.
std::vector<std::string> texts_under(const shell::ScopeList& values, const std::string& key) {
  std::vector<std::string> out;
  for (const shell::ScopeValue& v : values) {
    const shell::ScopeMap* map = v.map();
    EXPECT_TRUE(map != nullptr && map->size() == 1 && v.text_at(key) != nullptr);
    out.push_back(v.text_at(key) ? *v.text_at(key) : "<not a single text under " + key + ">");
  }
  return out;
}

TEST_F(ResolvedTableTest, GrantScopesHoldTheFourFetchAddressesUnderIdsOneToFive) {
  const auto& scopes = table().grant_scopes;
  std::vector<std::uint64_t> ids;
  for (const auto& [id, scope] : scopes) {
    ids.push_back(id);
    EXPECT_THAT(texts_under(scope.allow, "url"),
                ElementsAre("https://*:*", "file://*:*", "http://*:*", "asset://localhost/*"));
    EXPECT_TRUE(scope.deny.empty());
  }
  // The ids run from 1 to 5 with none skipped.
  EXPECT_THAT(ids, ElementsAre(1, 2, 3, 4, 5));
}

TEST_F(ResolvedTableTest, FileSystemServiceWideScopeHoldsItsFiftyFourPaths) {
  const auto& wide = table().service_wide;
  ASSERT_EQ(wide.size(), 1u);
  ASSERT_EQ(wide.begin()->first, "fs");
  const std::vector<std::string> app = {"$APPCONFIG",      "$APPCONFIG/*", "$APPDATA",    "$APPDATA/*", "$APPLOCALDATA",
                                        "$APPLOCALDATA/*", "$APPCACHE",    "$APPCACHE/*", "$APPLOG",    "$APPLOG/*"};
  const std::vector<std::string> app_recursive = {"$APPCONFIG",    "$APPCONFIG/**",    "$APPDATA",  "$APPDATA/**",
                                                  "$APPLOCALDATA", "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**",
                                                  "$APPLOG",       "$APPLOG/**"};
  // Two leading patterns, app twice and app_recursive twice (40 values), and then twelve single
  // values make 2 + 40 + 12 = 54.
  std::vector<std::string> expected = {"**/*", "asset://localhost/**"};
  for (const auto* run : {&app, &app, &app_recursive, &app_recursive})
    expected.insert(expected.end(), run->begin(), run->end());
  for (const char* v : {"$APPCACHE", "$APPCACHE/*", "$APPCACHE", "$APPCACHE/**", "$APPCONFIG", "$APPCONFIG/*",
                        "$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/*", "$APPDATA", "$APPDATA/**"})
    expected.push_back(v);
  ASSERT_EQ(expected.size(), 54u);
  EXPECT_THAT(texts_under(wide.at("fs").allow, "path"), ElementsAreArray(expected));
  EXPECT_TRUE(wide.at("fs").deny.empty());
}

TEST_F(ResolvedTableTest, DeniedCommandsAreEmptyAndTheFlagIsOff) {
  EXPECT_TRUE(table().denied.empty());
  // The flag is checked both in the table and through the gate's accessor.
  EXPECT_FALSE(table().app_command_flag);
  EXPECT_FALSE(context_->gate.app_command_flag());
}

TEST_F(ResolvedTableTest, EntriesShareOneParsedPatternPerText) {
  const auto& a = entries("plugin:app|app_hide");
  const auto& b = entries("plugin:window|unminimize");
  // Entries 1 to 4 of two different keys point at the same parsed remote pattern, and the "main"
  // window pattern is one object across keys and positions.
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(a[i].remote.get(), b[i].remote.get());
  EXPECT_EQ(a[0].windows[2].get(), b[4].windows[2].get());
}

}  // namespace
