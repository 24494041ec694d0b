/*
 * Builds the grants for a picked path and gathers those the calling document holds. picked_path
 * grants the path as given, its name under its resolved folder and its fully resolved form,
 * without repeats. grants_of joins the grants of every PickedPath resource that the document owns.
 */
#include "shell/services/common/picked.hpp"

#include "shell/core/lifetime/main_queue.hpp"

#include <climits>
#include <cstdlib>
#include <memory>

namespace shell::fs {
namespace {

std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

PickedPath picked_path(PathGrant::Kind kind, const std::string& path) {
  SHELL_MAY_BLOCK();
  PickedPath out;
  auto add = [&](const std::string& p) {
    // An empty result of real_path, as when resolution fails, is never granted.
    if (p.empty() || !p.starts_with('/')) return;
    for (const auto& g : out.grants)
      if (g.path == p) return;
    out.grants.push_back({kind, p});
  };
  const std::string given = normalize_absolute(path);
  add(given);
  // A save target need not be there yet: its folder is.
  const auto slash = given.rfind('/');
  if (given != "/") {
    // E.g. "/u/link/out.txt", with link leading to /data, adds "/data/out.txt" even before out.txt
    // exists.
    const std::string folder = real_path(slash == 0 ? "/" : given.substr(0, slash));
    if (!folder.empty()) add(normalize_absolute(folder + "/" + given.substr(slash + 1)));
  }
  add(real_path(given));
  return out;
}

std::vector<PathGrant> grants_of(const PageCall& call) {
  std::vector<PathGrant> out;
  if (!call.app || !call.app->resources) return out;
  const auto& table = *call.app->resources;
  const DocumentKey document = document_of(call);
  for (ResourceId id : table.owned_by(document))
    if (auto picked = table.find<PickedPath>(document, id))
      out.insert(out.end(), picked->grants.begin(), picked->grants.end());
  return out;
}

}  // namespace shell::fs
