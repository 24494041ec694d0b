#include "shell/services/common/file_ops.hpp"

#include "shell/services/common/own_temporaries.hpp"
#include "shell/base/try.hpp"

#include "shell/core/bytes/json_text.hpp"
#include "shell/core/lifetime/main_queue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace shell::fs {
namespace {

using nlohmann::json;

// Outcomes of the steps inside a command.
using Step = std::expected<void, std::string>;

constexpr std::uint32_t permission_bits = 0777;

// Room at the end of an answer written as text for what wraps it on its way to the page
// ("[true," and "]"), so that wrapping it needs no second buffer.
constexpr std::size_t reserved_answer_room = 8;

std::string child_path(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string folder_of_real(const Target& t) {
  if (t.name == ".") return t.real;
  const auto slash = t.real.rfind('/');
  return slash == 0 ? "/" : t.real.substr(0, slash);
}

int open_at(int folder, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Copies everything from `in` to `out`; false with errno set on a failure.
bool copy_all(int in, int out) {
  bool plain = false;
  std::vector<char> buffer;
  for (;;) {
    if (!plain) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n == 0) return true;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
      plain = true;
      buffer.resize(1 << 16);
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
  }
}

// A file beside `t` under a fresh name, made for writing, that a failure removes again. Watches
// hear of it as the write of `t` that it is (own_temporaries.hpp).
class TempFile {
 public:
  static std::expected<TempFile, std::string> make(const PathScope& scope, const Target& t, mode_t mode) {
    TempFile f;
    f.folder_ = t.folder.get();
    f.target_name_ = t.name;
    f.target_real_ = t.real;
    for (int attempt = 0; attempt < 16; ++attempt) {
      unsigned char random[temp_random_digits / 2];
      if (::getrandom(random, sizeof random, 0) != sizeof random) return std::unexpected(failure(t.path, errno));
      char hex[temp_random_digits + 1];
      for (std::size_t i = 0; i < sizeof random; ++i) std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
      f.name_ = temp_name_prefix(t.name) + hex + std::string(temp_suffix);
      f.real_ = child_path(folder_of_real(t), f.name_);
      // The temporary file is touched too: it must be in the scope like the file itself.
      if (!scope.allows(f.real_)) return std::unexpected(outside_scope_text(t.path));
      own_temporaries().made(f.real_);
      f.fd_ = UniqueFd(open_at(f.folder_, f.name_, O_WRONLY | O_CREAT | O_EXCL, mode));
      if (f.fd_) return f;
      const int err = errno;
      own_temporaries().not_made(f.real_);
      if (err != EEXIST) return std::unexpected(failure(t.path, err));
    }
    return std::unexpected(failure(t.path, EEXIST));
  }
  TempFile() = default;
  TempFile(TempFile&& o) noexcept
      : folder_(o.folder_),
        name_(std::move(o.name_)),
        real_(std::move(o.real_)),
        target_name_(std::move(o.target_name_)),
        target_real_(std::move(o.target_real_)),
        fd_(std::move(o.fd_)),
        kept_(o.kept_) {
    o.kept_ = true;
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!kept_) ::unlinkat(folder_, name_.c_str(), 0);
  }
  int fd() const { return fd_.get(); }
  // Renames the file into place as its target; it is kept from then on.
  bool move_to() {
    // A watch of the target knows the file that takes its place by this.
    struct stat own {};
    const bool known = ::fstat(fd_.get(), &own) == 0;
    fd_.reset();
    struct stat st {};
    own_temporaries().placing(real_, ::fstatat(folder_, target_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0,
                              known ? target_real_ : std::string(), FileIdentity{own.st_dev, own.st_ino});
    if (::renameat(folder_, name_.c_str(), folder_, target_name_.c_str()) != 0) return false;
    kept_ = true;
    return true;
  }

 private:
  int folder_ = -1;
  std::string name_;
  std::string real_;
  std::string target_name_;
  std::string target_real_;
  UniqueFd fd_;
  bool kept_ = false;
};

// Writes what `fill` puts into a temporary file beside `t` and renames it into place as `t`.
Outcome replace_with(const PathScope& scope, const Target& t, mode_t mode, bool set_mode,
                     const std::function<bool(int fd)>& fill) {
  auto temp = SHELL_TRY(TempFile::make(scope, t, mode));
  if (set_mode && ::fchmod(temp.fd(), mode) != 0) return std::unexpected(failure(t.path, errno));
  if (!fill(temp.fd())) return std::unexpected(failure(t.path, errno));
  if (!temp.move_to()) return std::unexpected(failure(t.path, errno));
  return nullptr;
}

struct Entry {
  std::string name;
  unsigned char type;
};

// The entries of the open folder `fd`, without "." and "..".
std::expected<std::vector<Entry>, int> entries_of(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(err);
  }
  std::vector<Entry> out;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.push_back({std::string(name), e->d_type});
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(err);
  return out;
}

// Visits everything below the folder `name` of `parent` (real path `real`), depth first, each
// folder's entries before the folder; links are not followed. Walks with a list of its own, not
// the call stack: a page can nest folders deeper than any stack holds. Each folder on the way
// down is held open, so a folder reached is always the entry of the folder above it, wherever
// that has been moved meanwhile; past max_walk_depth the walk is refused.
using Visit = std::function<Step(int parent, const std::string& name, const std::string& real, const struct stat& st)>;
Step walk(int parent, const std::string& name, const std::string& real, const Visit& visit) {
  struct Level {
    UniqueFd fd;
    std::vector<Entry> entries;
    std::size_t next = 0;
    std::size_t path_length = 0;  // of the real path of the folder, in `path`
    struct stat st {};            // the folder, as its parent sees it
  };
  std::vector<Level> levels;
  std::string path = real;  // the real path of the entry at hand: one text, cut back going up
  auto enter = [&](int from, const std::string& entry, const struct stat& st) -> Step {
    if (levels.size() >= max_walk_depth) return std::unexpected(too_deep_text(real));
    UniqueFd fd(open_at(from, entry, O_RDONLY | O_DIRECTORY));
    if (!fd) return std::unexpected(failure(path, errno));
    auto entries = entries_of(fd.get());
    if (!entries) return std::unexpected(failure(path, entries.error()));
    levels.push_back(Level{std::move(fd), std::move(*entries), 0, path.size(), st});
    return {};
  };
  if (auto r = enter(parent, name, {}); !r) return r;
  while (!levels.empty()) {
    Level& level = levels.back();
    path.resize(level.path_length);
    if (level.next == level.entries.size()) {
      // The folder's entries are done: the folder itself is visited, from the folder above.
      const struct stat st = level.st;
      levels.pop_back();
      if (levels.empty()) break;
      Level& up = levels.back();
      if (auto r = visit(up.fd.get(), up.entries[up.next - 1].name, path, st); !r) return r;
      continue;
    }
    const Entry& e = level.entries[level.next++];
    path = child_path(path, e.name);
    struct stat st {};
    if (::fstatat(level.fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return std::unexpected(failure(path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = enter(level.fd.get(), e.name, st); !r) return r;
      continue;
    }
    if (auto r = visit(level.fd.get(), e.name, path, st); !r) return r;
  }
  return {};
}

// Every path below the folder must be in the scope.
Step check_all_below(const PathScope& scope, const Target& t) {
  return walk(t.folder.get(), t.name, t.real,
              [&](int, const std::string&, const std::string& real, const struct stat&) -> Step {
                if (!scope.allows(real)) return std::unexpected(outside_scope_text(real));
                return {};
              });
}

json milliseconds(const struct statx_timestamp& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

json stat_json(const struct statx& sx) {
  const mode_t mode = sx.stx_mode;
  return json{{"isFile", S_ISREG(mode)},
              {"isDirectory", S_ISDIR(mode)},
              {"isSymlink", S_ISLNK(mode)},
              {"size", sx.stx_size},
              {"mtime", milliseconds(sx.stx_mtime)},
              {"atime", milliseconds(sx.stx_atime)},
              {"birthtime", (sx.stx_mask & STATX_BTIME) ? milliseconds(sx.stx_btime) : json(nullptr)},
              {"mode", mode & permission_bits},
              {"readonly", (mode & 0222) == 0},
              {"nlink", sx.stx_nlink},
              {"dev", (std::uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor},
              {"ino", sx.stx_ino}};
}

}  // namespace

// Opens the regular file `name` of the folder without waiting on whatever else is there: a FIFO
// without a writer, a device. The descriptor blocks again afterwards.
std::expected<UniqueFd, std::string> open_regular(const Target& t, int flags, mode_t mode) {
  SHELL_MAY_BLOCK();
  UniqueFd fd(open_at(t.folder.get(), t.name, flags | O_NONBLOCK, mode));
  if (!fd) {
    const int err = errno;
    // A FIFO without a reader refuses a non-blocking open for writing: it is no file all the same.
    struct stat st {};
    if (err == ENXIO && ::fstatat(t.folder.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(not_regular_text(t.path));
    return std::unexpected(failure(t.path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(failure(t.path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(failure(t.path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_text(t.path));
  if (const int f = ::fcntl(fd.get(), F_GETFL); f >= 0) ::fcntl(fd.get(), F_SETFL, f & ~O_NONBLOCK);
  return fd;
}

bool write_all(int fd, std::string_view data) {
  SHELL_MAY_BLOCK();
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<std::vector<std::uint8_t>, int> read_up_to(int fd, std::size_t count) {
  SHELL_MAY_BLOCK();
  std::vector<std::uint8_t> out(count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::read(fd, out.data() + filled, count - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Outcome stat_fd(int fd, const std::string& path) {
  SHELL_MAY_BLOCK();
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return std::unexpected(failure(path, errno));
  return stat_json(sx);
}

std::string not_regular_text(std::string_view path) {
  return quoted_path(path) + ": not a regular file";
}

Outcome stat_target(const Target& t) {
  SHELL_MAY_BLOCK();
  struct statx sx {};
  if (::statx(t.folder.get(), t.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return std::unexpected(failure(t.path, errno));
  return stat_json(sx);
}

Outcome exists_target(const Target& t) {
  SHELL_MAY_BLOCK();
  struct stat st {};
  if (::fstatat(t.folder.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return !S_ISLNK(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(failure(t.path, errno));
}

std::expected<std::string, std::string> read_folder(const Target& t) {
  SHELL_MAY_BLOCK();
  UniqueFd fd(open_at(t.folder.get(), t.name, O_RDONLY | O_DIRECTORY));
  if (!fd) return std::unexpected(failure(t.path, errno));
  auto entries = entries_of(fd.get());
  if (!entries) return std::unexpected(failure(t.path, entries.error()));
  std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // Written straight into one buffer of about its final size: the listing of a large folder is
  // mostly this, and a value built first and written afterwards costs several times as much.
  constexpr std::string_view longest_rest = R"({"name":"","isFile":false,"isDirectory":false,"isSymlink":false},)";
  std::size_t size = 2 + reserved_answer_room;
  for (const auto& e : *entries) size += e.name.size() + longest_rest.size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& e : *entries) {
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (out.size() > 1) out += ',';
    out += R"({"name":)";
    append_json_string(out, e.name);
    out += type == DT_REG ? R"(,"isFile":true)" : R"(,"isFile":false)";
    out += type == DT_DIR ? R"(,"isDirectory":true)" : R"(,"isDirectory":false)";
    out += type == DT_LNK ? R"(,"isSymlink":true})" : R"(,"isSymlink":false})";
  }
  out += ']';
  return out;
}

Outcome make_folder(const PathScope& scope, const std::string& path, bool recursive, std::optional<std::uint32_t> mode) {
  SHELL_MAY_BLOCK();
  const mode_t bits = mode ? (*mode & permission_bits) : permission_bits;
  auto make_one = [&](const std::string& folder, bool existing_is_fine) -> Step {
    auto t = SHELL_TRY(open_target(scope, folder, Follow::yes));
    if (::mkdirat(t.folder.get(), t.name.c_str(), bits) == 0) return {};
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && existing_is_fine && ::fstatat(t.folder.get(), t.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
      return {};
    return std::unexpected(failure(path, err));
  };
  if (!recursive) {
    SHELL_TRY(make_one(path, false));
    return nullptr;
  }
  // Top down, each folder on the way that the scope holds; the others must be there already.
  std::string prefix;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    prefix = path.substr(0, end);
    pos = end + 1;
    if (prefix.size() <= 1 || (!scope.allows(prefix) && end != path.size())) continue;
    SHELL_TRY(make_one(prefix, true));
  }
  return nullptr;
}

Outcome remove_target(const PathScope& scope, const Target& t, bool recursive) {
  SHELL_MAY_BLOCK();
  struct stat st {};
  if (::fstatat(t.folder.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(failure(t.path, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(t.folder.get(), t.name.c_str(), 0) != 0) return std::unexpected(failure(t.path, errno));
    return nullptr;
  }
  if (recursive) {
    // All or nothing as far as the scope goes: the whole tree is checked before anything goes.
    SHELL_TRY(check_all_below(scope, t));
    auto removed = walk(t.folder.get(), t.name, t.real,
                        [&](int parent, const std::string& name, const std::string& real, const struct stat& s) -> Step {
                          if (::unlinkat(parent, name.c_str(), S_ISDIR(s.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
                            return std::unexpected(failure(real, errno));
                          return {};
                        });
    if (!removed) return std::unexpected(removed.error());
  }
  if (::unlinkat(t.folder.get(), t.name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(failure(t.path, errno));
  return nullptr;
}

Outcome rename_target(const PathScope& scope, const Target& from, const Target& to) {
  SHELL_MAY_BLOCK();
  if (::renameat(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str()) == 0) return nullptr;
  if (errno != EXDEV) return std::unexpected(failure(from.path, errno));
  struct stat st {};
  if (::fstatat(from.folder.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(failure(from.path, errno));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(quoted_path(from.path) + ": it is a folder, and " +
                           quoted_path(to.path) + " is on another file system; a folder is not moved across file systems");
  if (S_ISLNK(st.st_mode)) {
    // The link itself moves, as it is; where it leads is checked whenever it is followed.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(from.folder.get(), from.name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(failure(from.path, errno));
    target.resize(static_cast<std::size_t>(n));
    ::unlinkat(to.folder.get(), to.name.c_str(), 0);
    if (::symlinkat(target.c_str(), to.folder.get(), to.name.c_str()) != 0)
      return std::unexpected(failure(to.path, errno));
  } else if (S_ISREG(st.st_mode)) {
    if (auto copied = copy_file(scope, from, to); !copied) return copied;
  } else {
    return std::unexpected(failure(from.path, EXDEV));
  }
  if (::unlinkat(from.folder.get(), from.name.c_str(), 0) != 0) return std::unexpected(failure(from.path, errno));
  return nullptr;
}

Outcome copy_file(const PathScope& scope, const Target& from, const Target& to) {
  SHELL_MAY_BLOCK();
  auto in = SHELL_TRY(open_regular(from, O_RDONLY));
  struct stat src {};
  if (::fstat(in.get(), &src) != 0) return std::unexpected(failure(from.path, errno));
  struct stat dst {};
  if (::fstatat(to.folder.get(), to.name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(dst.st_mode))
    return std::unexpected(failure(to.path, EISDIR));
  return replace_with(scope, to, src.st_mode & permission_bits, true, [&](int out) { return copy_all(in.get(), out); });
}

Outcome truncate_target(const Target& t, std::uint64_t length) {
  SHELL_MAY_BLOCK();
  auto fd = SHELL_TRY(open_regular(t, O_WRONLY));
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return std::unexpected(failure(t.path, errno));
  return nullptr;
}

Outcome size_of(const PathScope& scope, const Target& t) {
  SHELL_MAY_BLOCK();
  struct stat st {};
  if (::fstatat(t.folder.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(failure(t.path, errno));
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  std::uint64_t total = 0;
  auto walked = walk(t.folder.get(), t.name, t.real,
                     [&](int, const std::string&, const std::string& real, const struct stat& s) -> Step {
                       if (!scope.allows(real)) return std::unexpected(outside_scope_text(real));
                       if (!S_ISDIR(s.st_mode)) total += static_cast<std::uint64_t>(s.st_size);
                       return {};
                     });
  if (!walked) return std::unexpected(walked.error());
  return total;
}

std::string too_large_text(std::string_view path, std::optional<std::uint64_t> size,
                           std::uint64_t limit, std::string_view advice) {
  std::string out = quoted_path(path) + ": the file ";
  out += size ? "is " + std::to_string(*size) + " bytes, larger than" : std::string("grew while it was read, past");
  out += " the " + byte_count_text(limit) + " that are read at once";
  if (!advice.empty()) out += "; " + std::string(advice);
  return out;
}

std::string too_deep_text(std::string_view path) {
  return quoted_path(path) + ": its folders nest deeper than " + std::to_string(max_walk_depth) +
         " levels, the deepest that are walked";
}

std::string byte_count_text(std::uint64_t bytes) {
  std::string out = std::to_string(bytes) + " bytes";
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  if (bytes >= mib && bytes % mib == 0) out += " (" + std::to_string(bytes / mib) + " MiB)";
  return out;
}

namespace {
// The whole file, held at once: so its size is checked before anything is held, and what is
// read is checked again, since the file may grow meanwhile.
template <class Buffer>
std::expected<Buffer, std::string> read_all(const Target& t, std::uint64_t limit,
                                            std::string_view advice) {
  SHELL_MAY_BLOCK();
  auto fd = SHELL_TRY(open_regular(t, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(failure(t.path, errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return std::unexpected(too_large_text(t.path, size, limit, advice));
  Buffer out;
  out.reserve(static_cast<std::size_t>(size));
  char buffer[1 << 16];
  for (;;) {
    // One byte past the limit is enough to know the file went past it.
    const std::uint64_t room = limit + 1 - out.size();
    const ssize_t n = ::read(fd.get(), buffer, static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buffer)));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(t.path, errno));
    }
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return std::unexpected(too_large_text(t.path, std::nullopt, limit, advice));
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}
}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const Target& t, std::uint64_t limit, std::string_view advice) {
  return read_all<std::vector<std::uint8_t>>(t, limit, advice);
}

Outcome read_text(const Target& t, std::uint64_t limit, std::string_view advice) {
  auto read = read_all<std::string>(t, limit, advice);
  if (!read) return std::unexpected(std::move(read.error()));
  std::string text = std::move(*read);
  if (auto bad = first_invalid_utf8(text))
    return std::unexpected(quoted_path(t.path) +
                           ": the file is not valid UTF-8 (at byte " + std::to_string(*bad) + ")");
  return json(std::move(text));
}

struct FileWriter::State {
  enum class Kind { none, fresh, append, replace };
  Target target;
  Kind kind = Kind::none;
  UniqueFd fd;             // fresh and append
  off_t appended_from = 0;  // append: the length before
  std::optional<TempFile> temp;
  UniqueFd replaced;        // replace: the file that the rename replaced
  off_t written = 0;        // replace: the bytes written so far
  bool finished = false;

  ~State() {
    if (finished) return;
    switch (kind) {
      case Kind::none: break;
      case Kind::fresh:
        fd.reset();
        ::unlinkat(target.folder.get(), target.name.c_str(), 0);
        break;
      case Kind::append:
        // Nothing half-appended stays.
        if (::ftruncate(fd.get(), appended_from) != 0) {}
        break;
      case Kind::replace: temp.reset(); break;  // removes the temporary file
    }
  }
  int out() const { return kind == Kind::replace ? temp->fd() : fd.get(); }
};

FileWriter::FileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileWriter::FileWriter(FileWriter&&) noexcept = default;
FileWriter::~FileWriter() = default;

std::expected<FileWriter, std::string> FileWriter::begin(const PathScope& scope, const Target& t,
                                                         const WriteOptions& options) {
  SHELL_MAY_BLOCK();
  using Kind = State::Kind;
  const mode_t new_mode = options.mode ? (*options.mode & permission_bits) : 0666;
  auto w = std::make_unique<State>();
  w->target = Target{UniqueFd(::fcntl(t.folder.get(), F_DUPFD_CLOEXEC, 0)), t.name, t.real, t.path};
  if (!w->target.folder) return std::unexpected(failure(t.path, errno));
  const int folder = w->target.folder.get();
  if (options.create_new) {
    w->fd = UniqueFd(open_at(folder, t.name, O_WRONLY | O_CREAT | O_EXCL, new_mode));
    if (!w->fd) return std::unexpected(failure(t.path, errno));
    w->kind = Kind::fresh;
    return FileWriter(std::move(w));
  }
  struct stat st {};
  const bool there = ::fstatat(folder, t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!there && errno != ENOENT) return std::unexpected(failure(t.path, errno));
  if (!there && !options.create) return std::unexpected(failure(t.path, ENOENT));
  if (there && S_ISDIR(st.st_mode)) return std::unexpected(failure(t.path, EISDIR));
  if (options.append && there) {
    auto fd = SHELL_TRY(open_regular(w->target, O_WRONLY | O_APPEND));
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) return std::unexpected(failure(t.path, errno));
    w->fd = std::move(fd);
    w->appended_from = before.st_size;
    w->kind = Kind::append;
    return FileWriter(std::move(w));
  }
  if (there && !S_ISREG(st.st_mode)) return std::unexpected(not_regular_text(t.path));
  // A replaced file keeps its permission bits.
  const mode_t mode = there ? (st.st_mode & permission_bits) : new_mode;
  auto temp = SHELL_TRY(TempFile::make(scope, w->target, mode));
  w->temp.emplace(std::move(temp));
  w->kind = Kind::replace;
  if (there && ::fchmod(w->temp->fd(), mode) != 0) return std::unexpected(failure(t.path, errno));
  return FileWriter(std::move(w));
}

std::expected<void, std::string> FileWriter::write(std::string_view piece) {
  SHELL_MAY_BLOCK();
  auto& w = *state_;
  if (!write_all(w.out(), piece)) return std::unexpected(failure(w.target.path, errno));
  if (w.kind == State::Kind::replace) {
    // The piece goes to the disk now, while the next one comes: a rename that replaces a file
    // first writes out whatever of the new one is still only in memory, which for hundreds of
    // megabytes would hold up the end. Only a start: nothing waits for the disk here.
    ::sync_file_range(w.out(), w.written, off_t(piece.size()), SYNC_FILE_RANGE_WRITE);
    w.written += off_t(piece.size());
  }
  return {};
}

const std::string& FileWriter::path() const { return state_->target.path; }

Outcome FileWriter::finish() {
  SHELL_MAY_BLOCK();
  auto& w = *state_;
  if (w.kind == State::Kind::replace) {
    // A reference without access: whatever is there now, opening it has no effect of its own.
    w.replaced = UniqueFd(open_at(w.target.folder.get(), w.target.name, O_PATH));
    if (!w.temp->move_to()) return std::unexpected(failure(w.target.path, errno));
  }
  w.finished = true;
  return nullptr;
}

Outcome write_data(const PathScope& scope, const Target& t, std::string_view data, const WriteOptions& options) {
  auto writer = FileWriter::begin(scope, t, options);
  if (!writer) return std::unexpected(std::move(writer.error()));
  SHELL_TRY(writer->write(data));
  return writer->finish();
}

void release_freed_memory() { ::malloc_trim(0); }

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
      return i;
    }
    if (i + len > n || b[i + 1] < lo || b[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if ((b[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace shell::fs
