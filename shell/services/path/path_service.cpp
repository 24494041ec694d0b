// The built-in "path" service: POSIX path texts (shell/services/path/paths.hpp).
#include "shell/core/runtime/folders.hpp"
#include "shell/services/path/path_service.hpp"
#include "shell/services/path/paths.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace shell {
namespace {

// Argument records: fields() pairs each argument name with the member it is read into.
struct PathArgs {
  std::string path;
  static constexpr auto fields() { return std::tuple{field("path", &PathArgs::path)}; }
};

struct PathListArgs {
  std::vector<std::string> paths;
  static constexpr auto fields() { return std::tuple{field("paths", &PathListArgs::paths)}; }
};

struct DirectoryArgs {
  std::string directory;
  // When it is absent or empty, resolve_directory answers the folder itself.
  std::optional<std::string> path;
  static constexpr auto fields() {
    return std::tuple{field("directory", &DirectoryArgs::directory), field("path", &DirectoryArgs::path)};
  }
};

CommandResult path_basename(PageCall&, const PathArgs& a) { return nlohmann::json(paths::basename(a.path)); }
CommandResult path_dirname(PageCall&, const PathArgs& a) { return nlohmann::json(paths::dirname(a.path)); }
CommandResult path_extname(PageCall&, const PathArgs& a) { return nlohmann::json(paths::extname(a.path)); }
CommandResult path_is_absolute(PageCall&, const PathArgs& a) { return nlohmann::json(paths::is_absolute(a.path)); }
CommandResult path_normalize(PageCall&, const PathArgs& a) { return nlohmann::json(paths::normalize(a.path)); }
CommandResult path_join(PageCall&, const PathListArgs& a) { return nlohmann::json(paths::join(a.paths)); }

CommandResult path_resolve(PageCall&, const PathListArgs& a) {
  // The working folder is read before the parts are looked at, so a call fails when it cannot be
  // read, even when one part is absolute.
  auto cwd = paths::working_folder();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  return nlohmann::json(paths::resolve(a.paths, *cwd));
}

// Reads the environment and the user-dirs file: off the main thread.
CommandResult path_resolve_directory(PageCall& call, const DirectoryArgs& a) {
  // A call without an app passes an empty identifier to standard_folders.
  auto folders = standard_folders(call.app ? call.app->identifier : std::string());
  if (!folders) return std::unexpected(std::move(folders.error()));
  // An unknown folder name, an absolute or escaping path, or a NUL byte all come back here as the
  // command's error text.
  auto path = paths::resolve_directory(*folders, a.directory, a.path);
  if (!path) return std::unexpected(std::move(path.error()));
  return nlohmann::json(std::move(*path));
}

// The rows are in name order. Only resolve_directory asks for the blocking pool; each other
// command runs where the table's default puts it.
constexpr CommandRow rows[] = {
    command<&path_basename>("basename"),
    command<&path_dirname>("dirname"),
    command<&path_extname>("extname"),
    command<&path_is_absolute>("is_absolute"),
    command<&path_join>("join", {.rest = true}),
    command<&path_normalize>("normalize"),
    command<&path_resolve>("resolve", {.rest = true}),
    // `directory` names a folder ("appdata", "home", ...); `path`, relative, is joined to it.
    command<&path_resolve_directory>("resolve_directory", RunsOn::blocking_pool),
};

}  // namespace

std::shared_ptr<Service> make_path_service() { return std::make_shared<TableService>("path", rows); }

}  // namespace shell
