/*
 * Opens the folder that holds a path and checks the path's real location against the scope,
 * following final links one at a time when asked. Small helpers split a path into its folder and
 * last name and join them back. read_link_at reads a link's text, and real_path_of reads an open
 * descriptor's path from /proc/self/fd. real_location resolves a folder that may not exist yet
 * through its deepest existing ancestor, and real_locations applies it to the scope's folders.
 * open_target loops: it opens the parent, reads its real path, checks the scope, then stops or
 * follows one link.
 */
#include "shell/services/common/target.hpp"

#include "shell/core/lifetime/main_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace shell::fs {
namespace {

// The most links followed for one path, as the system allows on the way.
constexpr int max_links = 40;

// "/a/b" gives "/a", "/a" gives "/", and a text without a slash gives "/".
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// "/a/b" gives "b"; the root has the name ".".
std::string name_of(const std::string& path) {
  if (path == "/") return ".";
  return path.substr(path.rfind('/') + 1);
}

// The root's name "." maps back to the folder itself, so the root joined with "." stays "/".
std::string joined(const std::string& folder, const std::string& name) {
  if (name == ".") return folder;
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::expected<std::string, int> read_link_at(int folder, const std::string& name) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    // A read that fills the buffer may be cut short, so only a shorter read is taken as whole; the
    // buffer grows from 256 to 512 and on.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

// See real_locations.
std::string real_location(const std::string& folder) {
  // A relative folder is returned unchanged.
  if (!folder.starts_with('/')) return folder;
  std::string head = normalize_absolute(folder);
  std::string rest;
  for (;;) {
    // Opened, the folder's real path is one look-up, where resolving the text takes one a component.
    UniqueFd fd(::open(head.c_str(), O_PATH | O_CLOEXEC));
    const int err = fd ? 0 : errno;
    if (fd) {
      auto real = real_path_of(fd.get());
      if (!real) return folder;
      return normalize_absolute(*real + rest);
    }
    // Only a missing component, or a non-folder on the way, lets it climb; any other error, or
    // reaching the root, leaves the folder as named.
    if ((err != ENOENT && err != ENOTDIR) || head == "/") return folder;
    const auto slash = head.rfind('/');
    // For head "/h/u/app", rest becomes "/app" and head "/h/u"; the rest is appended again after
    // the real path.
    rest = head.substr(slash) + rest;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

}  // namespace

ScopeFolders real_locations(const ScopeFolders& folders) {
  SHELL_MAY_BLOCK();
  // The data and local data folders are one and the same.
  const std::string data = real_location(folders.app_data);
  // The data folder is resolved once and reused for local data when the two names are equal.
  auto same_or = [&](const std::string& f) { return f == folders.app_data ? data : real_location(f); };
  return {real_location(folders.app_config), data, same_or(folders.app_local_data), real_location(folders.app_cache),
          real_location(folders.app_log)};
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string failure(std::string_view path, int err) {
  return quoted_path(path) + ": " + std::strerror(err);
}

std::expected<std::string, int> real_path_of(int fd) {
  SHELL_MAY_BLOCK();
  // The system keeps each open descriptor's path as the target of this link.
  auto link = read_link_at(AT_FDCWD, "/proc/self/fd/" + std::to_string(fd));
  if (!link) return link;
  // A folder removed while open: it is nowhere any more.
  if (link->ends_with(" (deleted)") || !link->starts_with('/')) return std::unexpected(ENOENT);
  return link;
}

std::expected<Target, std::string> open_target(const PathScope& scope, const std::string& path, Follow follow, int* system_error) {
  SHELL_MAY_BLOCK();
  auto fail = [&](int err) {
    if (system_error) *system_error = err;
    return std::unexpected(failure(path, err));
  };
  if (system_error) *system_error = 0;
  std::string current = path;
  // `links` counts the links already followed; a 41st link fails with ELOOP, so at most 40 are
  // followed.
  for (int links = 0;; ++links) {
    Target t;
    // path stays the given text across followed links, so messages name what the command was
    // given.
    t.path = path;
    t.name = name_of(current);
    const std::string folder = current == "/" ? "/" : parent_of(current);
    // The folders on the way may be links; where they lead is read from the opened folder.
    t.folder = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!t.folder) return fail(errno);
    auto real_folder = real_path_of(t.folder.get());
    if (!real_folder) return fail(real_folder.error());
    t.real = joined(*real_folder, t.name);
    // Each place a link leads to is checked again here, as a real location.
    if (!scope.allows(t.real)) {
      if (t.real == path) return std::unexpected(outside_scope_text(path));
      return std::unexpected("the path " + quoted_path(path) + " leads to " + quoted_path(t.real) +
                             ", which is outside the allowed scope of the file-system service");
    }
    if (follow == Follow::no) return t;
    struct stat st {};
    // When the object cannot be examined (for example, it does not exist yet), t is still
    // returned, and the command meets the error when it works on the name.
    if (::fstatat(t.folder.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return t;
    if (links == max_links) return fail(ELOOP);
    auto link = read_link_at(t.folder.get(), t.name);
    if (!link) return fail(link.error());
    // A relative link is resolved against the folder's real path, not the path text.
    current = normalize_absolute(link->starts_with('/') ? *link : *real_folder + "/" + *link);
  }
}

}  // namespace shell::fs
