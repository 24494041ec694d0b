#pragma once
// The permission gate: keeps the permission manifests and the resolved permission table and
// decides, for every page call, whether the calling page may make it.

#include "shell/acl/manifest.hpp"
#include "shell/acl/resolved_table.hpp"
#include "shell/base/url.hpp"

#include <string_view>
#include <vector>

namespace shell {

// The page that makes a call. `address` is the calling frame's parsed address; remote pages
// without one match no remote grant.
struct CallingPage {
  bool local = false;
  const Url* address = nullptr;
};

// The gate's answer. Pointers are into the gate and live as long as it does.
struct GateDecision {
  bool admitted = false;
  // The grant entries that admitted the call, in table order; empty for application commands.
  std::vector<const GrantEntry*> entries = {};
  // The allow and deny values of the grant scopes those entries name, in entry order.
  std::vector<const ScopeValue*> allow = {};
  std::vector<const ScopeValue*> deny = {};
  // The service-wide scope of the command's service; null when it has none.
  const Scope* service_wide = nullptr;
};

class PermissionGate {
 public:
  PermissionGate(Manifests manifests, ResolvedTable resolved);
  PermissionGate(PermissionGate&&) noexcept = default;
  PermissionGate& operator=(PermissionGate&&) noexcept = default;
  PermissionGate(const PermissionGate&) = delete;
  PermissionGate& operator=(const PermissionGate&) = delete;

  // Application commands (no "plugin:" prefix) pass from local pages while the flag is false
  // and are otherwise looked up like page-service commands. A page-service command is admitted
  // when its key is not denied and one of its entries fits the page (local, or remote with a
  // matching address) and the window's or web view's label. Refusals allocate nothing.
  GateDecision decide(std::string_view command, std::string_view window_label, std::string_view webview_label,
                      const CallingPage& page) const;

  bool app_command_flag() const { return resolved_.app_command_flag; }
  const Manifests& manifests() const { return manifests_; }
  const ResolvedTable& resolved() const { return resolved_; }

 private:
  Manifests manifests_;
  ResolvedTable resolved_;
  // Service name as it stands in command keys ("app" for "core:app") to its service-wide scope.
  std::map<std::string, const Scope*, std::less<>> service_wide_by_key_name_;
};

PermissionGate create_permission_gate(Manifests manifests, ResolvedTable resolved);

}  // namespace shell
