#pragma once
// The file-system service's scope: which absolute paths its commands may touch.
//
// A scope is made of path patterns, allow ones and deny ones; a path is in the scope when an
// allow pattern matches it and no deny pattern does. A pattern is absolute ("/srv/data/*") or
// begins with a folder variable that stands for one of the application's own folders:
// "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG". In the rest of the pattern
// "*" matches any run of characters within one path component and "**", as a whole component,
// any number of whole components (none included). The folder that a variable stands for is
// taken as it is, never as a pattern. Any other pattern (a relative one such as "**/*", an
// address such as "asset://localhost/**", an unknown variable) matches nothing: reading "**/*"
// as "every file" would open every file of the user to every page in the window.
//
// Paths are matched as texts, absolute and normalised (normalize_absolute); where a path really
// leads after its links is the business of open_target (target.hpp), which checks that too.

#include "shell/core/runtime/folders.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell::fs {

// The folders that the folder variables stand for.
struct ScopeFolders {
  std::string app_config = {};
  std::string app_data = {};
  std::string app_local_data = {};
  std::string app_cache = {};
  std::string app_log = {};
};
ScopeFolders scope_folders_of(const StandardFolders& folders);

// One component of a pattern: a literal text, a glob within the component ("*.json"), or "**".
struct PatternPart {
  enum class Kind { literal, glob, any_depth };
  Kind kind = Kind::literal;
  std::string text;
  bool operator==(const PatternPart&) const = default;
};

// A pattern as components; `never` for one that matches nothing.
struct PathPattern {
  std::vector<PatternPart> parts;
  bool never = false;
};
PathPattern compile_pattern(std::string_view text, const ScopeFolders& folders);
bool pattern_matches(const PathPattern& pattern, std::string_view path);

// A path that the user picked in a dialog, let through for the page that asked: a file as it
// is, a folder with everything below it, or the target of a save, which a write replaces through
// a temporary file beside it. Matched as a literal text: a "*" in a picked name is no pattern.
struct PathGrant {
  enum class Kind { file, folder, save_target };
  Kind kind = Kind::file;
  std::string path;  // absolute, normalised
};

// Where the folders really lie (real_locations, target.hpp).
using FolderResolver = ScopeFolders (*)(const ScopeFolders& folders);

class PathScope {
 public:
  PathScope() = default;
  // The deny patterns hold for the grants too. With a resolver, the folder variables stand for
  // each folder both as named and where it really lies, as the picked paths do: a path is
  // checked as written and again where it really leads (target.hpp), and neither spelling of an
  // allowed folder leads anywhere else. The resolver runs once, when a check first needs it (a
  // path that the folders as named do not allow, or any path while there are deny patterns).
  PathScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny, const ScopeFolders& folders,
            std::vector<PathGrant> grants = {}, FolderResolver resolver = nullptr);

  // Whether `path`, absolute and normalised, is in the scope.
  bool allows(std::string_view path) const;

 private:
  struct Patterns {
    std::vector<PathPattern> allow;
    std::vector<PathPattern> deny;
  };
  // The patterns over the folders where they really lie, as far as they differ; null without
  // a resolver.
  const Patterns* real_patterns() const;

  Patterns named_;
  std::vector<PathGrant> grants_;
  struct Real;
  std::shared_ptr<Real> real_;
};

// What the name of the temporary file that a write makes beside the file `name` begins with; a
// random part of 16 hexadecimal digits and ".part" follow it.
std::string temp_name_prefix(std::string_view name);

// `path` (absolute) with runs of "/" made one and "." and ".." components worked out; no
// trailing "/" except for the root.
std::string normalize_absolute(std::string_view path);

// The path quoted for a failure text, a NUL byte shown as \0.
std::string quoted_path(std::string_view path);

// "the path "<path>" is outside the allowed scope of the file-system service".
std::string outside_scope_text(std::string_view path);

}  // namespace shell::fs
