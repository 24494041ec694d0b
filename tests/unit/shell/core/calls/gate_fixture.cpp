/*
 * Builds the permission gate used by the bridge tests. One grant list covers local pages (no
 * address) and four remote address patterns, each in the windows "*", "PreView" and "main". That
 * list is assigned to most keys, with narrower or extra entries for a few.
 */
#include "tests/unit/shell/core/calls/gate_fixture.hpp"

namespace bridge_fixture {
namespace {

// value() throws if the text fails to parse, which stops the fixture.
shell::SharedLabelPattern label(std::string_view text) {
  return std::make_shared<const shell::LabelPattern>(shell::parse_label_pattern(text).value());
}

shell::SharedAddressPattern remote(std::string_view text) {
  return std::make_shared<const shell::UrlPattern>(shell::parse_remote_address_pattern(text).value());
}

}  // namespace

shell::PermissionGate make_gate() {
  const std::vector<shell::SharedLabelPattern> windows{label("*"), label("PreView"), label("main")};
  std::vector<shell::GrantEntry> grant{{nullptr, windows, {}, {}}};
  for (auto address : {"https://*:*", "file://*", "http://*:*", "asset://localhost/*"})
    grant.push_back({remote(address), windows, {}, {}});

  shell::ResolvedTable table;
  for (auto key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
                   "plugin:store|get", "plugin:window|title", "plugin:tray|set_title", "plugin:fs|read_file",
                   "plugin:os|hostname"})
    table.allowed[key] = grant;
  table.denied["plugin:os|hostname"] = grant;
  table.allowed["plugin:store|set"] = {{nullptr, {label("main")}, {}, {}}};

  auto fetch = grant;
  // The fetch list keeps the plain grant and adds a copy of each entry with scope_id 1, which
  // refers to grant_scopes[1].
  for (auto entry : grant) {
    entry.scope_id = 1;
    fetch.push_back(entry);
  }
  table.allowed["plugin:http|fetch"] = std::move(fetch);
  table.grant_scopes[1] = shell::Scope{{shell::ScopeValue::single_entry("url", "https://api.example/*")}, {}};
  table.service_wide["fs"] = shell::Scope{{shell::ScopeValue::single_entry("path", "$APPDATA/**")}, {}};
  table.app_command_flag = false;
  return shell::create_permission_gate({}, std::move(table));
}

}  // namespace bridge_fixture
