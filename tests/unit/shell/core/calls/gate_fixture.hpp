#pragma once
// A small permission gate for the bridge's tests, in the shape of the application's own table:
// each key granted to local pages and to https, file, http and asset pages, in every window.

#include "shell/acl/gate.hpp"

namespace bridge_fixture {

// Keys: "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
// "plugin:event|emit_to", "plugin:store|get", "plugin:window|title", "plugin:fs|read_file"
// (all with the grant above); "plugin:store|set" for local pages in the window "main" only;
// "plugin:http|fetch" with a second grant whose scope allows {"url": "https://api.example/*"};
// "plugin:os|hostname" denied. The "fs" service has a service-wide scope. Application
// commands pass from local pages (the flag is false).
shell::PermissionGate make_gate();

}  // namespace bridge_fixture
