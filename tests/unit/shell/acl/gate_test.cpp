// The permission gate on small tables of its own: who may call what, through which entries, and
// which scope values the admitted call gets.

#include "shell/acl/gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

using ::testing::ElementsAre;

// Wraps a parsed pattern in the shared const pointer that grant entries hold.
SharedLabelPattern label(std::string_view text) {
  return std::make_shared<const LabelPattern>(*parse_label_pattern(text));
}
SharedAddressPattern address(std::string_view text) {
  return std::make_shared<const UrlPattern>(*parse_remote_address_pattern(text));
}
Url url(std::string_view text) { return *parse_url(text); }

// A null remote pattern is what makes an entry local; the scope id defaults to none.
GrantEntry local_entry(std::vector<SharedLabelPattern> windows, std::optional<std::uint64_t> scope = {}) {
  return {.remote = nullptr, .windows = std::move(windows), .webviews = {}, .scope_id = scope};
}
GrantEntry remote_entry(std::string_view pattern, std::vector<SharedLabelPattern> windows,
                        std::vector<SharedLabelPattern> webviews = {}, std::optional<std::uint64_t> scope = {}) {
  return {
      .remote = address(pattern), .windows = std::move(windows), .webviews = std::move(webviews), .scope_id = scope};
}

// Reads the text under key from every value, so each value passed in must carry that key.
std::vector<std::string> texts(const std::vector<const ScopeValue*>& values, std::string_view key) {
  std::vector<std::string> out;
  for (const ScopeValue* v : values) out.push_back(*v->text_at(key));
  return out;
}

class GateTest : public ::testing::Test {
 protected:
  // The flag only selects how unprefixed application commands are judged; the rows are the same
  // either way.
  static ResolvedTable table(bool flag) {
    ResolvedTable t;
    t.allowed["plugin:app|name"] = {local_entry({label("main")}),
                                    remote_entry("https://site.example/*", {label("main")})};
    t.allowed["plugin:fs|read_file"] = {local_entry({label("*")}),
                                        remote_entry("https://*:*", {label("nothing")}, {label("viewer")})};
    // Fetch has four local entries: one unscoped, one with scope 1, one with scope 2, and one with
    // scope 1 again but only for window "elsewhere". This lets tests see which matching entries
    // contribute scopes.
    t.allowed["plugin:http|fetch"] = {local_entry({label("*")}), local_entry({label("*")}, 1),
                                      local_entry({label("*")}, 2), local_entry({label("elsewhere")}, 1)};
    // Open is both allowed and denied, so the deny row decides.
    t.allowed["plugin:dialog|open"] = {local_entry({label("*")})};
    t.allowed["app_command"] = {remote_entry("https://*:*", {label("*")})};
    t.denied["plugin:dialog|open"] = {local_entry({label("*")})};
    t.grant_scopes[1] = {.allow = {ScopeValue::single_entry("url", "https://a/*")},
                         .deny = {ScopeValue::single_entry("url", "https://a/secret")}};
    t.grant_scopes[2] = {.allow = {ScopeValue::single_entry("url", "https://b/*")}, .deny = {}};
    t.service_wide["fs"] = {.allow = {ScopeValue::single_entry("path", "$APPDATA/**")}, .deny = {}};
    t.service_wide["core:app"] = {.allow = {ScopeValue::single_entry("path", "app-wide")}, .deny = {}};
    t.app_command_flag = flag;
    return t;
  }

  // Each test gets a fresh fixture. site is declared before remote, so it already exists when
  // remote takes its address.
  PermissionGate gate = create_permission_gate({}, table(false));
  Url site = url("https://site.example/page");
  CallingPage local{.local = true};
  CallingPage remote{.local = false, .address = &site};
};

TEST_F(GateTest, ApplicationCommandsPassFromLocalPagesOnlyWhileTheFlagIsOff) {
  // With the flag off, names outside the "plugin:" form pass from a local page with no entries and
  // never pass from a remote page. This holds even for "app_command", which has a row, and for the
  // empty name.
  for (std::string_view command : {"download_file", "app_command", ""}) {
    GateDecision d = gate.decide(command, "main", "main", local);
    EXPECT_TRUE(d.admitted) << command;
    EXPECT_TRUE(d.entries.empty()) << command;
    EXPECT_FALSE(gate.decide(command, "main", "main", remote).admitted) << command;
  }
  // With the flag on they are held to the table like any other command.
  PermissionGate strict = create_permission_gate({}, table(true));
  EXPECT_TRUE(strict.app_command_flag());
  // With the flag on, an unlisted command is refused, and "app_command" passes only where its one
  // remote entry fits.
  EXPECT_FALSE(strict.decide("download_file", "main", "main", local).admitted);
  EXPECT_FALSE(strict.decide("app_command", "main", "main", local).admitted);
  GateDecision listed = strict.decide("app_command", "main", "main", remote);
  EXPECT_TRUE(listed.admitted);
  EXPECT_EQ(listed.entries.size(), 1u);
}

TEST_F(GateTest, EntriesFitByPageAndLabel) {
  struct Case {
    std::string command, window, webview;
    bool local;
    std::string address;
    bool admitted;
  };
  // A remote entry fits when the page address matches its pattern and either the window label or a
  // web-view label matches. For example, app name passes for window "main" with web-view "x", and
  // fs read_file passes by web-view "viewer" although its window pattern is "nothing". A matching
  // deny entry refuses the call whatever the allow row holds.
  for (const Case& c : std::vector<Case>{
           {"plugin:app|name", "main", "main", true, "", true},
           {"plugin:app|name", "other", "main", true, "", false},  // window label does not match
           {"plugin:app|name", "main", "x", false, "https://site.example/a", true},
           {"plugin:app|name", "main", "x", false, "https://other.example/a", false},  // address does not match
           {"plugin:app|name", "main", "x", false, "http://site.example/a", false},    // nor another scheme
           {"plugin:app|name", "main", "x", false, "", false},                         // remote without address
           {"plugin:fs|read_file", "any-window", "w", true, "", true},
           {"plugin:fs|read_file", "main", "viewer", false, "https://x.example:8443/", true},  // by web-view label
           {"plugin:fs|read_file", "main", "main", false, "https://x.example:8443/", false},
           {"plugin:missing|command", "main", "main", true, "", false},
           {"plugin:dialog|open", "main", "main", true, "", false},  // denied outright
       }) {
    // The parsed address lives until the end of each iteration, outlasting the page that points at
    // it.
    std::optional<Url> parsed;
    if (!c.address.empty()) parsed = url(c.address);
    CallingPage page{.local = c.local, .address = parsed ? &*parsed : nullptr};
    EXPECT_EQ(gate.decide(c.command, c.window, c.webview, page).admitted, c.admitted)
        << c.command << " window " << c.window << " webview " << c.webview << " from " << c.address;
  }
}

TEST_F(GateTest, AdmittedCallsGetTheirEntriesAndScopeValuesInEntryOrder) {
  // Entries 0 to 2 fit window "main", and entry 3 is left out by its window pattern. Scopes are
  // gathered in entry order: allow values from scope 1 then scope 2, deny values only from scope
  // 1, and nothing from the unscoped entry.
  GateDecision d = gate.decide("plugin:http|fetch", "main", "main", local);
  ASSERT_TRUE(d.admitted);
  const auto& entries = gate.resolved().allowed.at("plugin:http|fetch");
  EXPECT_THAT(d.entries, ElementsAre(&entries[0], &entries[1], &entries[2]));
  EXPECT_THAT(texts(d.allow, "url"), ElementsAre("https://a/*", "https://b/*"));
  EXPECT_THAT(texts(d.deny, "url"), ElementsAre("https://a/secret"));
  // There is no "http" service-wide scope, so the pointer stays null.
  EXPECT_EQ(d.service_wide, nullptr);

  // The read_file entries carry no scope id, so only the fs service-wide scope comes back.
  GateDecision fs = gate.decide("plugin:fs|read_file", "main", "main", local);
  ASSERT_NE(fs.service_wide, nullptr);
  EXPECT_THAT(fs.service_wide->allow, ElementsAre(ScopeValue::single_entry("path", "$APPDATA/**")));
  EXPECT_TRUE(fs.allow.empty());

  // A built-in service's keys drop "core:" from the name its service-wide scope stands under.
  GateDecision app = gate.decide("plugin:app|name", "main", "main", local);
  ASSERT_NE(app.service_wide, nullptr);
  EXPECT_EQ(*app.service_wide->allow[0].text_at("path"), "app-wide");
}

TEST_F(GateTest, RefusalsCarryNothing) {
  // Fetch has only local entries, so a remote page is refused, and the decision carries no entries
  // or scopes.
  GateDecision d = gate.decide("plugin:http|fetch", "main", "main", remote);
  EXPECT_FALSE(d.admitted);
  EXPECT_TRUE(d.entries.empty() && d.allow.empty() && d.deny.empty());
  EXPECT_EQ(d.service_wide, nullptr);
}

TEST_F(GateTest, AMovedGateKeepsAnswering) {
  PermissionGate moved = std::move(gate);
  GateDecision d = moved.decide("plugin:fs|read_file", "main", "main", local);
  ASSERT_TRUE(d.admitted);
  ASSERT_NE(d.service_wide, nullptr);
  // The service-wide pointer points into the moved-to gate's own table.
  EXPECT_EQ(d.service_wide, &moved.resolved().service_wide.at("fs"));
}

TEST(CommandRuleTest, KeysAndIdentifiers) {
  // Only a leading "core:" is dropped; "score" keeps its name whole.
  EXPECT_EQ(command_key("core:app", "app_hide"), "plugin:app|app_hide");
  EXPECT_EQ(command_key("fs", "copy_file"), "plugin:fs|copy_file");
  EXPECT_EQ(command_key("score", "x"), "plugin:score|x");
  // Underscores become hyphens after the given prefix.
  EXPECT_EQ(command_permission_id("allow-", "set_as_help_menu_for_nsapp"), "allow-set-as-help-menu-for-nsapp");

  PermissionMap map;
  // One command gives exactly one allow and one deny permission, each with only its own command
  // list set.
  add_command_rule_permissions(map, "app_hide");
  ASSERT_EQ(map.size(), 2u);
  const Permission& allow = map.at("allow-app-hide");
  EXPECT_THAT(allow.commands_allowed, ElementsAre("app_hide"));
  EXPECT_TRUE(allow.commands_denied.empty());
  EXPECT_FALSE(allow.scope_allow || allow.scope_deny || allow.description || allow.kinds || allow.number);
  EXPECT_THAT(map.at("deny-app-hide").commands_denied, ElementsAre("app_hide"));
  EXPECT_TRUE(map.at("deny-app-hide").commands_allowed.empty());

  // The identifier is taken after the final colon, so "core:path:default" keeps "core:path" as its
  // service. With no colon, the service is empty.
  auto q = split_qualified_id("core:path:default");
  EXPECT_EQ(q.service, "core:path");
  EXPECT_EQ(q.identifier, "default");
  auto plain = split_qualified_id("allow-read");
  EXPECT_EQ(plain.service, "");
  EXPECT_EQ(plain.identifier, "allow-read");
}

TEST(ScopeValueTest, KindsStayApart) {
  // An integer and a floating value of the same number stay unequal.
  EXPECT_NE(ScopeValue(std::int64_t{1}), ScopeValue(1.0));
  EXPECT_TRUE(ScopeValue().is_null());
  ScopeValue v = ScopeValue::single_entry("url", "https://*:*");
  ASSERT_NE(v.map(), nullptr);
  EXPECT_EQ(v.map()->size(), 1u);
  EXPECT_EQ(*v.text_at("url"), "https://*:*");
  EXPECT_EQ(v.text_at("path"), nullptr);
  // Asking a non-map value for a key gives null instead of failing.
  EXPECT_EQ(ScopeValue(std::string("x")).text_at("url"), nullptr);
}

}  // namespace
}  // namespace shell
