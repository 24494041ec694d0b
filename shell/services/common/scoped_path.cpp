/*
 * Reads a path argument of a file-system command, checks its form, and binds it to the file-system
 * scope that the gate grants the calling page, either for this command or for the file-system
 * command named by `as`. from_argument checks the text and base folder, then keeps the allow and
 * deny patterns and the document's picked grants. scope reads the standard folders and keeps the
 * grants that fit the access. locate joins base folder and path, normalises the result and tests
 * it as a text, and target adds the check at the real location through open_target. So calls run
 * from_argument, then scope, then locate or target with that scope.
 */
#include "shell/services/common/scoped_path.hpp"

#include "shell/acl/scope_value.hpp"
#include "shell/core/calls/arguments.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/records/generated_context.hpp"
#include "shell/services/common/picked.hpp"

namespace shell::fs {
namespace {

// An entry without a text under "path" adds no pattern.
void add_path_texts(std::vector<std::string>& out, const ScopeValue& value) {
  if (const std::string* text = value.text_at("path")) out.push_back(*text);
}

// The path patterns that the file-system service's scope allows and denies the call: those of
// the grant scopes that admitted it, then the service-wide ones.
struct ScopeTexts {
  std::vector<std::string> allow, deny;
};

// The call-specific patterns come first, then the service-wide ones; a null `service_wide` adds
// none.
ScopeTexts scope_texts(const std::vector<const ScopeValue*>& allow, const std::vector<const ScopeValue*>& deny,
                       const Scope* service_wide) {
  ScopeTexts out;
  for (const auto* v : allow) add_path_texts(out.allow, *v);
  for (const auto* v : deny) add_path_texts(out.deny, *v);
  if (service_wide) {
    for (const auto& v : service_wide->allow) add_path_texts(out.allow, v);
    for (const auto& v : service_wide->deny) add_path_texts(out.deny, v);
  }
  return out;
}

constexpr std::string_view file_system_prefix = "plugin:fs|";

// The file-system scope of `call`; none when the page may not call the file-system command `as`.
std::optional<ScopeTexts> file_system_scope(const PageCall& call, std::string_view as) {
  // A file-system command has already passed the gate, so the scopes carried on the call are its
  // own.
  if (call.command.starts_with(file_system_prefix))
    return scope_texts(call.scope_allow, call.scope_deny, call.service_wide_scope);
  // Without an app or its context there is no gate to ask, so there is no scope.
  if (!call.app || !call.app->context) return std::nullopt;
  const auto address = parse_url(call.page_address);
  const CallingPage page{call.local_page, address ? &*address : nullptr};
  // Asks the gate as if the page called the file-system command: with the default `as`, the
  // command "plugin:fs|read_file".
  const GateDecision decision = call.app->context->gate.decide(std::string(file_system_prefix) + std::string(as),
                                                               call.window_label, call.webview_label, page);
  if (!decision.admitted) return std::nullopt;
  return scope_texts(decision.allow, decision.deny, decision.service_wide);
}

}  // namespace

std::expected<ScopedPath, std::string> ScopedPath::from_argument(const nlohmann::json& value, const PageCall& call,
                                                                 std::string_view as) {
  ScopedPath out;
  const nlohmann::json* path = &value;
  if (value.is_object()) {
    auto p = value.find("path");
    if (p == value.end()) return std::unexpected(std::string("a path map needs the key path"));
    path = &*p;
    auto base = value.find("baseDir");
    // A null baseDir counts as absent.
    if (base != value.end() && !base->is_null()) {
      if (!base->is_string()) return std::unexpected("baseDir: " + not_a_choice_reason(*base, folder_names()));
      out.base_ = base->get<std::string>();
    }
  }
  if (!path->is_string())
    return std::unexpected(invalid_type_reason(*path, "a path (a string, or a map of path and baseDir)"));
  out.path_ = path->get<std::string>();
  // A NUL byte would cut the name short at the system: refused before anything else.
  if (out.path_.find('\0') != std::string::npos || (out.base_ && out.base_->find('\0') != std::string::npos))
    return std::unexpected("the path " + quoted_path(out.path_) + " contains a NUL byte, which no file name holds");
  // With a base folder, the empty path is the folder itself.
  if (out.path_.empty() && !out.base_) return std::unexpected(std::string("the path is empty"));
  // For example, {"path": "a/b", "baseDir": "appdata"} passes, "/a/b" with a baseDir is refused,
  // and "a/b" without one is refused.
  const bool absolute = out.path_.starts_with('/');
  if (out.base_) {
    // Checked here so that locate can dereference folder_from_name for base_ without checking
    // again.
    if (!folder_from_name(*out.base_))
      return std::unexpected("baseDir: " + not_a_choice_reason(nlohmann::json(*out.base_), folder_names()));
    if (absolute)
      return std::unexpected("the path " + quoted_path(out.path_) + " is absolute: give one relative to the " +
                             *out.base_ + " folder, or no base folder");
  } else if (!absolute) {
    return std::unexpected("the path " + quoted_path(out.path_) + " is relative: give an absolute path or a base folder");
  }
  // Without an app, identifier_ stays empty; scope() hands it to standard_folders.
  if (call.app) out.identifier_ = call.app->identifier;
  // A page that may not make the file-system call reaches nothing, its picked paths neither.
  auto scope = file_system_scope(call, as);
  // The argument is still accepted, with no patterns and no grants.
  if (!scope) return out;
  out.allow_ = std::move(scope->allow);
  out.deny_ = std::move(scope->deny);
  out.grants_ = grants_of(call);
  return out;
}

std::expected<CallScope, std::string> ScopedPath::scope(Access access) const {
  SHELL_MAY_BLOCK();
  auto folders = standard_folders(identifier_);
  if (!folders) return std::unexpected(std::move(folders.error()));
  std::vector<PathGrant> grants;
  for (const auto& g : grants_) {
    const bool writes = g.kind == PathGrant::Kind::save_target;
    // Access::other keeps no grant, read keeps every grant that is not a save target, and write
    // keeps only save targets. For example, a picked folder lets a read through but not a write.
    if (access != Access::other && writes == (access == Access::write)) grants.push_back(g);
  }
  // The patterns are copied rather than moved, so one ScopedPath can build a scope for each
  // access.
  CallScope out{PathScope(allow_, deny_, scope_folders_of(*folders), std::move(grants), &real_locations),
                std::move(*folders)};
  return out;
}

std::expected<std::string, std::string> ScopedPath::locate(const CallScope& scope) const {
  std::string absolute = path_;
  if (base_) {
    // base_ passed folder_from_name in from_argument, so dereferencing it here holds.
    auto folder = folder_path(scope.folders, *folder_from_name(*base_));
    if (!folder) return std::unexpected(std::move(folder.error()));
    // With folder "/x/app", the path "" gives "/x/app" and "a/b" gives "/x/app/a/b", before
    // normalising.
    absolute = path_.empty() ? *folder : *folder + "/" + path_;
  }
  std::string normal = normalize_absolute(absolute);
  // The refusal names the normalised path when a base folder was given, and the path as written
  // otherwise.
  if (!scope.scope.allows(normal)) return std::unexpected(outside_scope_text(base_ ? normal : path_));
  return normal;
}

std::expected<Target, std::string> ScopedPath::target(const CallScope& scope,
                                                      Follow follow, int* system_error) const {
  // Cleared first, so that a refusal from locate leaves 0.
  if (system_error) *system_error = 0;
  auto path = locate(scope);
  if (!path) return std::unexpected(std::move(path.error()));
  return open_target(scope.scope, *path, follow, system_error);
}

}  // namespace shell::fs
