#pragma once
// Paths that the user picked in a dialog, which the file-system service then lets the page that
// asked reach (scope.hpp, PathGrant). Each pick is a resource of that page's document: it goes
// with the document, and no other document (another frame of the same window included) holds it.

#include "shell/core/calls/page_call.hpp"
#include "shell/services/common/scope.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace shell::fs {

struct PickedPath {
  static constexpr std::string_view resource_kind = "picked path";
  std::vector<PathGrant> grants;
};

// The grants of `path` (absolute) picked as `kind`: the path as given and where it really lies
// (a link on the way, or the picked file a link), since the scope checks both. Blocking.
PickedPath picked_path(PathGrant::Kind kind, const std::string& path);

// The grants that the calling document holds.
std::vector<PathGrant> grants_of(const PageCall& call);

}  // namespace shell::fs
