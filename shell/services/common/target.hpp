#pragma once
// Finding the object that a command touches, within the scope, and holding on to it.
//
// A path that passed the scope as a text may still lead out through links: a link inside the
// application's data folder to ~/.bashrc, or a folder on the way that is a link. So the folder
// that holds the object is opened, its real location read from the opened folder itself, and
// that location with the object's name checked against the scope again. The command then works
// on the name relative to that opened folder, never following a link at the end (O_NOFOLLOW,
// AT_SYMLINK_NOFOLLOW): nothing swapped in after the check, on the way or at the end, is
// reached. Where a command follows a final link, open_target follows it itself, one link at a
// time, checking each place it leads to.

#include "shell/services/common/scope.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace shell::fs {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// The object a command touches: its folder, held open, and its name in that folder.
struct Target {
  UniqueFd folder;   // opened for lookups only (O_PATH)
  std::string name;  // one component; "." for the root
  std::string real;  // the real location: the folder's real path joined with the name
  std::string path;  // the path as the command was given it, absolute and normalised, for texts
};

enum class Follow { no, yes };

// ""<path>": <the system's text for err>": the object and the reason, which the command
// framework puts after the operation.
std::string failure(std::string_view path, int err);

// The target of `path` (absolute, normalised, already in the scope as a text). With Follow::yes a
// final link is followed to where it leads (at most 40 links), and the target is that place.
// Fails with the scope's refusal text when the real location is outside the scope, and with
// failure(path, errno) when the folder cannot be opened; that errno goes to
// `system_error` too when given (0 for a refusal).
std::expected<Target, std::string> open_target(const PathScope& scope, const std::string& path, Follow follow, int* system_error = nullptr);

// The real path of an open file or folder, as the system knows it.
std::expected<std::string, int> real_path_of(int fd);

// Where each folder really lies, its links resolved: a home under /home that is a link to
// /var/home, a data folder linked elsewhere. A folder not made yet lies where the deepest folder
// on its way that is there really lies; one that cannot be resolved stays as named. Blocking.
ScopeFolders real_locations(const ScopeFolders& folders);

}  // namespace shell::fs
