/*
 * The constructor indexes each service-wide scope by the service name used in command keys. decide
 * checks a command against the denied set, gathers every allowed grant entry that fits the calling
 * page and labels, and collects the allow and deny values of the scopes those entries name. Only
 * admitted page-service calls get a service-wide scope attached. Every pointer in a decision
 * refers into the gate's own tables.
 */
#include "shell/acl/gate.hpp"

#include <algorithm>

namespace shell {

namespace {

constexpr std::string_view builtin_service_prefix = "core:";

bool any_matches(const std::vector<SharedLabelPattern>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [label](const SharedLabelPattern& p) { return p->matches(label); });
}

bool applies(const GrantEntry& entry, std::string_view window_label, std::string_view webview_label,
             const CallingPage& page) {
  // Local entries admit only local pages; remote entries need a remote page whose address the
  // entry's pattern matches.
  if (entry.local()) {
    if (!page.local) return false;
  } else if (page.local || page.address == nullptr || !entry.remote->matches(*page.address)) {
    return false;
  }
  // One matching label is enough: a matching window label applies even when the web view label
  // matches nothing.
  return any_matches(entry.windows, window_label) || any_matches(entry.webviews, webview_label);
}

// "fs" of "plugin:fs|copy_file"; empty when the key has no "|".
std::string_view key_service(std::string_view key) {
  // Assumes the key begins with page_service_prefix; decide calls this only for page-service
  // commands.
  key.remove_prefix(page_service_prefix.size());
  auto bar = key.find('|');
  return bar == std::string_view::npos ? std::string_view{} : key.substr(0, bar);
}

}  // namespace

PermissionGate::PermissionGate(Manifests manifests, ResolvedTable resolved)
    : manifests_(std::move(manifests)), resolved_(std::move(resolved)) {
  for (const auto& [service, scope] : resolved_.service_wide) {
    std::string_view name = service;
    // Strips "core:" so that "core:app" is stored as "app", the name that stands in
    // "plugin:app|..." keys.
    if (name.starts_with(builtin_service_prefix)) name.remove_prefix(builtin_service_prefix.size());
    service_wide_by_key_name_.emplace(std::string(name), &scope);
  }
}

GateDecision PermissionGate::decide(std::string_view command, std::string_view window_label,
                                    std::string_view webview_label, const CallingPage& page) const {
  GateDecision decision;
  const bool page_service = command.starts_with(page_service_prefix);
  // While the flag is false, application commands skip the table and pass only for local pages.
  if (!page_service && !resolved_.app_command_flag) {
    decision.admitted = page.local;
    return decision;
  }
  // A denial wins over any allow entry for the same command.
  if (resolved_.denied.contains(command)) return decision;
  auto grants = resolved_.allowed.find(command);
  if (grants == resolved_.allowed.end()) return decision;

  for (const GrantEntry& entry : grants->second) {
    if (!applies(entry, window_label, webview_label, page)) continue;
    // Reserves only once an entry applies, so refusals allocate nothing.
    if (decision.entries.empty()) decision.entries.reserve(grants->second.size());
    decision.entries.push_back(&entry);
    // Entries without a scope, or naming a scope absent from the table, still admit the call but
    // add no values.
    if (!entry.scope_id) continue;
    auto scope = resolved_.grant_scopes.find(*entry.scope_id);
    if (scope == resolved_.grant_scopes.end()) continue;
    for (const ScopeValue& v : scope->second.allow) decision.allow.push_back(&v);
    for (const ScopeValue& v : scope->second.deny) decision.deny.push_back(&v);
  }
  decision.admitted = !decision.entries.empty();
  if (decision.admitted && page_service) {
    auto scope = service_wide_by_key_name_.find(key_service(command));
    if (scope != service_wide_by_key_name_.end()) decision.service_wide = scope->second;
  }
  return decision;
}

PermissionGate create_permission_gate(Manifests manifests, ResolvedTable resolved) {
  return PermissionGate(std::move(manifests), std::move(resolved));
}

}  // namespace shell
