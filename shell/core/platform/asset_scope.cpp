/*
 * Matches asset paths against glob patterns by recursing on the pattern's first character, and
 * decides whether a path is in a scope. A scope is either a plain list of patterns or an allow
 * list paired with a deny list.
 */
#include "shell/core/platform/asset_scope.hpp"

namespace shell {

bool asset_path_matches(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  if (pattern.starts_with("**")) {
    for (std::size_t i = 0; i <= path.size(); ++i)
      if (asset_path_matches(pattern.substr(2), path.substr(i))) return true;
    return false;
  }
  if (pattern[0] == '*') {
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (asset_path_matches(pattern.substr(1), path.substr(i))) return true;
      // A single "*" tries each split of the path up to the first "/" and then stops, so it never
      // takes a slash. For example, "a*" against "ab/c" tries "b/c", "/c" and then stops.
      if (i < path.size() && path[i] == '/') break;
    }
    return false;
  }
  if (path.empty()) return false;
  // "?" takes any one character except "/". Every other pattern character must equal the path's
  // character.
  if (pattern[0] == '?' ? path[0] == '/' : pattern[0] != path[0]) return false;
  return asset_path_matches(pattern.substr(1), path.substr(1));
}

bool in_asset_scope(const AssetPathScope& scope, std::string_view path) {
  auto any = [&](const std::vector<std::string>& patterns) {
    for (const auto& p : patterns)
      if (asset_path_matches(p, path)) return true;
    return false;
  };
  if (const auto* plain = std::get_if<std::vector<std::string>>(&scope)) return any(*plain);
  const auto& lists = std::get<AllowDenyPaths>(scope);
  // Deny wins: a path that both lists match is out of scope, and an empty allow list admits
  // nothing.
  return any(lists.allow) && !any(lists.deny);
}

}  // namespace shell
