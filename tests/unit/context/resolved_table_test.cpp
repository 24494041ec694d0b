// The resolved permission table as the context builder makes it, against the key list, grant
// counts and scope ids it must have.

#include "context/context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct ServiceKeys {
  std::string prefix;
  std::size_t keys;
  std::size_t grants;
  std::map<std::size_t, std::vector<std::string>> by_grant_count;
};

// Command names after the prefix, grouped by their number of grants.
const std::vector<ServiceKeys>& expected_services() {
  static const std::vector<ServiceKeys> services = {
      {"plugin:app|",
       12,
       21,
       {{1, {"app_hide", "app_show", "default_window_icon", "set_app_theme"}},
        {2,
         {"bundle_type", "identifier", "register_listener", "remove_listener", "supports_multiple_windows", "version",
          "shell_version"}},
        {3, {"name"}}}},
      {"plugin:dialog|", 5, 10, {{2, {"ask", "confirm", "message", "open", "save"}}}},
      {"plugin:event|", 4, 10, {{2, {"emit_to", "unlisten"}}, {3, {"emit", "listen"}}}},
      {"plugin:fs|",
       27,
       127,
       {{1, {"scope-app-index", "scope-app-recursive", "size"}},
        {2, {"fstat", "lstat", "read", "seek", "stat"}},
        {3, {"open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "unwatch", "watch"}},
        {4, {"exists", "read_dir", "read_file"}},
        {8, {"create", "ftruncate", "remove", "rename", "truncate", "write_text_file"}},
        {9, {"copy_file", "mkdir", "write", "write_file"}}}},
      {"plugin:http|",
       5,
       14,
       {{2, {"fetch_cancel_body"}}, {3, {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}}}},
      {"plugin:image|", 5, 10, {{2, {"from_bytes", "from_path", "new", "rgba", "size"}}}},
      {"plugin:menu|",
       22,
       44,
       {{2,
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}}}},
      {"plugin:os|", 2, 2, {{1, {"hostname", "locale"}}}},
      {"plugin:path|",
       8,
       16,
       {{2, {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}}}},
      {"plugin:process|", 2, 4, {{2, {"exit", "restart"}}}},
      {"plugin:resources|", 1, 2, {{2, {"close"}}}},
      {"plugin:store|",
       14,
       14,
       {{1,
         {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
          "set", "values"}}}},
      {"plugin:tray|",
       12,
       30,
       {{2,
         {"get_by_id", "remove_by_id", "set_icon_as_template", "set_icon_with_as_template",
          "set_show_menu_on_left_click", "set_temp_dir_path"}},
        {3, {"new", "set_icon", "set_menu", "set_title", "set_tooltip", "set_visible"}}}},
      {"plugin:webview|",
       13,
       19,
       {{1,
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "set_webview_background_color",
          "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom"}},
        {2, {"webview_position", "webview_size"}},
        {3, {"get_all_webviews", "internal_toggle_devtools"}}}},
      {"plugin:window|",
       51,
       81,
       {{1,
         {"center",
          "close",
          "create",
          "destroy",
          "hide",
          "maximize",
          "minimize",
          "set_always_on_top",
          "set_closable",
          "set_focus",
          "set_fullscreen",
          "set_icon",
          "set_maximizable",
          "set_minimizable",
          "set_position",
          "set_resizable",
          "set_size",
          "set_title",
          "show",
          "start_dragging",
          "toggle_maximize",
          "unmaximize",
          "unminimize"}},
        {2, {"activity_name",  "available_monitors", "current_monitor",  "cursor_position",    "get_all_windows",
             "inner_position", "inner_size",         "is_always_on_top", "is_closable",        "is_decorated",
             "is_enabled",     "is_focused",         "is_maximizable",   "is_maximized",       "is_minimizable",
             "is_minimized",   "is_resizable",       "is_visible",       "monitor_from_point", "outer_position",
             "outer_size",     "primary_monitor",    "scale_factor",     "scene_identifier",   "theme",
             "title"}},
        {3, {"internal_toggle_maximize", "is_fullscreen"}}}},
  };
  return services;
}

class ResolvedTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { context_ = new shell::GeneratedContext(context::build_context({})); }
  static void TearDownTestSuite() { delete context_; }
  static const shell::ResolvedTable& table() { return context_->gate.resolved(); }
  static const std::vector<shell::GrantEntry>& entries(const std::string& key) { return table().allowed.at(key); }
  static shell::GeneratedContext* context_;
};
shell::GeneratedContext* ResolvedTableTest::context_ = nullptr;

TEST_F(ResolvedTableTest, KeysAndGrantCountsAreExactlyTheListedOnes) {
  std::map<std::string, std::size_t> expected;
  std::size_t total_grants = 0;
  for (const ServiceKeys& service : expected_services()) {
    std::size_t keys = 0, grants = 0;
    for (const auto& [count, names] : service.by_grant_count) {
      for (const std::string& name : names) expected.emplace(service.prefix + name, count);
      keys += names.size();
      grants += count * names.size();
    }
    EXPECT_EQ(keys, service.keys) << service.prefix;
    EXPECT_EQ(grants, service.grants) << service.prefix;
    total_grants += grants;
  }
  ASSERT_EQ(expected.size(), 183u);
  ASSERT_EQ(total_grants, 404u);

  std::map<std::string, std::size_t> actual;
  std::size_t total_entries = 0;
  for (const auto& [key, list] : table().allowed) {
    EXPECT_EQ(list.size() % 5, 0u) << key;
    actual.emplace(key, list.size() / 5);
    total_entries += list.size();
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(total_entries, 2020u);
}

TEST_F(ResolvedTableTest, KeysRunInByteOrderWithPrefixesFirst) {
  const auto& allowed = table().allowed;
  EXPECT_EQ(allowed.begin()->first, "plugin:app|app_hide");
  EXPECT_EQ(allowed.rbegin()->first, "plugin:window|unminimize");
  auto position = [&](const std::string& key) { return std::distance(allowed.begin(), allowed.find(key)); };
  EXPECT_LT(position("plugin:fs|read"), position("plugin:fs|read_dir"));
  EXPECT_LT(position("plugin:fs|scope-app-index"), position("plugin:fs|seek"));
  for (const auto& [key, list] : allowed) EXPECT_TRUE(key.starts_with("plugin:")) << key;
}

TEST_F(ResolvedTableTest, EveryGrantIsLocalThenTheFourRemotePatternsInEveryWindow) {
  const std::vector<std::string> remotes = {"https://*:*", "file://*", "http://*:*", "asset://localhost/*"};
  for (const auto& [key, list] : table().allowed) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const shell::GrantEntry& entry = list[i];
      if (i % 5 == 0) {
        EXPECT_TRUE(entry.local()) << key << " #" << i;
      } else {
        ASSERT_FALSE(entry.local()) << key << " #" << i;
        EXPECT_EQ(entry.remote->text(), remotes[i % 5 - 1]) << key << " #" << i;
      }
      std::vector<std::string> windows;
      for (const auto& p : entry.windows) windows.push_back(p->text());
      EXPECT_THAT(windows, ElementsAre("*", "PreView", "main")) << key;
      EXPECT_TRUE(entry.webviews.empty()) << key;
    }
  }
  // The third entry's pattern has no port part, unlike the grant scopes' "file://*:*".
  EXPECT_EQ(entries("plugin:app|app_hide")[2].remote->text().size(), 8u);
}

TEST_F(ResolvedTableTest, OnlyTheLastGrantOfEachFetchKeyCarriesAScopeId) {
  const std::map<std::string, std::uint64_t> scoped = {{"plugin:http|fetch", 1},
                                                       {"plugin:http|fetch_cancel", 2},
                                                       {"plugin:http|fetch_send", 3},
                                                       {"plugin:http|fetch_read_body", 4},
                                                       {"plugin:http|fetch_cancel_body", 5}};
  for (const auto& [key, list] : table().allowed) {
    auto id = scoped.find(key);
    for (std::size_t i = 0; i < list.size(); ++i) {
      bool in_last_grant = i >= list.size() - 5;
      if (id != scoped.end() && in_last_grant) {
        EXPECT_EQ(list[i].scope_id, id->second) << key << " #" << i;
      } else {
        EXPECT_EQ(list[i].scope_id, std::nullopt) << key << " #" << i;
      }
    }
  }
  EXPECT_EQ(entries("plugin:http|fetch").size(), 15u);
  EXPECT_EQ(entries("plugin:http|fetch_cancel_body").size(), 10u);
  EXPECT_EQ(entries("plugin:fs|copy_file").size(), 45u);
}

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
  EXPECT_FALSE(table().app_command_flag);
  EXPECT_FALSE(context_->gate.app_command_flag());
}

TEST_F(ResolvedTableTest, EntriesShareOneParsedPatternPerText) {
  const auto& a = entries("plugin:app|app_hide");
  const auto& b = entries("plugin:window|unminimize");
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(a[i].remote.get(), b[i].remote.get());
  EXPECT_EQ(a[0].windows[2].get(), b[4].windows[2].get());
}

}  // namespace
