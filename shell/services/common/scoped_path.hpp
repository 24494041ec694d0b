#pragma once
// A path argument of a file-system command, bound to the calling page's scope.
//
// A page gives a path as a string (absolute) or as a map {"path": <string>, "baseDir": <folder
// name>}, the path then relative to that folder (the names of path.resolve_directory: "appdata",
// "appconfig", "download", ...; the empty path is the folder itself). The reader refuses a NUL
// byte, an empty path, a relative path without a base folder, an absolute one with one and an
// unknown folder name, and keeps the file-system service's scope for the call: the one scope of
// every path that a page names, whichever service's command takes it (an image file, a tray
// icon's folder). A command of the file-system service has it from the permission gate; a command
// of another service gets what the gate would hand the same page's call of the file-system command
// that does the same work there, and nothing when the page may not make that call: it reaches no
// further than that command would. The path can be reached only through `target`, which checks it
// against that scope, as a text and at its real location; so no command can touch a path that was
// not checked.

#include "shell/core/calls/page_call.hpp"
#include "shell/services/common/target.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::fs {

// The scope of a call with the standard folders, read when the command runs.
struct CallScope {
  PathScope scope;
  StandardFolders folders;
};

// What a command does with a path, which decides the picked paths that let it through: reading
// (a picked file, or anything below a picked folder), writing a file (a save target), or
// anything else (making folders, removing, renaming, opening for both reading and writing), which
// no pick allows.
enum class Access { read, write, other };

class ScopedPath {
 public:
  // `as`: for a command of another service, the file-system command (its name in that service)
  // whose reach the path has.
  static std::expected<ScopedPath, std::string> from_argument(const nlohmann::json& value, const PageCall& call,
                                                              std::string_view as = "read_file");
  // A path text, or {path, baseDir}.
  static constexpr bool takes_base_folder = true;

  // The call's scope for `access`, with the folders that its variables and the base folders
  // stand for read now. Blocking (the folder lookup may read files and the user database): on a
  // task.
  std::expected<CallScope, std::string> scope(Access access) const;
  // The absolute, normalised path, when it is in the scope as a text.
  std::expected<std::string, std::string> locate(const CallScope& scope) const;
  // The target (target.hpp) of the path within the scope.
  std::expected<Target, std::string> target(const CallScope& scope, Follow follow,
                                            int* system_error = nullptr) const;

 private:
  std::string path_;
  std::optional<std::string> base_;
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
  std::vector<PathGrant> grants_;  // what the calling document picked
  std::string identifier_;
};

}  // namespace shell::fs
