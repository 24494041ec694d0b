#pragma once
// POSIX path texts, worked on as texts: nothing here touches the file system, follows links or
// checks that a path exists. "/" is the only separator, and a path is absolute when it begins
// with one. Runs of "/" count as one.

#include "shell/core/runtime/folders.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell::paths {

// The last component, trailing "/" ignored: "a/b/" -> "b"; "/" and "" -> "".
std::string basename(std::string_view path);

// Everything before the last component, trailing "/" ignored: "a/b" -> "a", "a" -> ".",
// "/a" -> "/", "/" -> "/", "" -> ".".
std::string dirname(std::string_view path);

// The last component's text from its last ".", unless that "." is its first character or the
// component is only dots: "a.tar.gz" -> ".gz", "a." -> ".", ".bashrc" -> "", ".." -> "".
std::string extname(std::string_view path);

bool is_absolute(std::string_view path);

// Runs of "/" become one, "." components go, ".." takes away the component before it (at the
// root there is nothing to take: "/.." -> "/"; in a relative path it stays: "a/../../b" ->
// "../b"). A trailing "/" stays; the empty path, and a relative one that comes to nothing, give
// ".".
std::string normalize(std::string_view path);

// The non-empty parts with "/" between them, normalised; an absolute part does not start anew:
// ("a", "/b") -> "a/b". No parts, or only empty ones, give ".".
std::string join(std::span<const std::string> parts);

// An absolute, normalised path without a trailing "/": the parts taken from the last absolute
// one on, in front of all of them `working_folder` when none is absolute. Empty parts are
// skipped.
std::string resolve(std::span<const std::string> parts, std::string_view working_folder);

// The process's working folder; fails with the system's reason when it has none (removed).
std::expected<std::string, std::string> working_folder();

// The folder named `name` (a folder word: "appdata", "download", ... see shell::Folder), joined
// with the relative `path` when one is given (normalised as join does). Fails for an unknown
// name, an absolute `path`, a `path` that leads out of the folder (going up and back in stays
// allowed), a NUL byte in either, and a user folder that the rules leave unset.
std::expected<std::string, std::string> resolve_directory(const StandardFolders& folders, std::string_view name,
                                                          std::optional<std::string_view> path);

}  // namespace shell::paths
