// The store's file: its text format, reading, and saving through a temporary file.

#include "shell/core/bytes/json_text.hpp"
#include "shell/core/bytes/regular_file.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/services/store/store_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace shell {
namespace {

// Builds an error text such as "cannot write <path>: <system message>" from an errno value that
// the caller saved before any later call could change it.
std::string errno_text(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

// For ".../settings.json" the prefix is ".settings.json.store-tmp-"; the writer and
// remove_stale_temporaries both use it, so the cleanup matches exactly the names that saves
// create.
std::string temporary_prefix(const fs::path& file) { return "." + file.filename().string() + ".store-tmp-"; }

// Ten characters from a 36-letter alphabet. The engine is per thread and seeded once, so pool
// threads never share its state.
std::string random_suffix() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += alphabet[engine() % (sizeof alphabet - 1)];
  return s;
}

// write may take only part of the bytes, so the rest is written again; EINTR retries. Any other
// failure returns false with errno still set for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string store_file_text(const nlohmann::json& entries) { return json_text(entries, 2); }

namespace {

// A store file's nesting bound: its values' bound, and the object around them.
constexpr std::size_t max_file_depth = max_json_depth + 1;

// The depth is not checked here: both callers bound the text's nesting before they call this.
std::optional<nlohmann::json> parse_store_object(std::string_view text) {
  // The JSON reader would skip a byte-order mark, and stop at a NUL byte as at the text's end;
  // a store file is plain JSON text.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which is not an object, so the
  // next line refuses it like any non-object text.
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

// The nesting check runs on the raw text before parsing, with one extra level for the enclosing
// object: {"a":[1]} counts two levels.
std::optional<nlohmann::json> parse_store_text(std::string_view text) {
  if (json_text_deeper_than(text, max_file_depth)) return std::nullopt;
  return parse_store_object(text);
}

std::expected<std::string, std::string> resolve_store_path(std::string_view folder, std::string_view relative) {
  // The system would end the name at the NUL: names that differ after it would be other
  // stores over one file.
  if (relative.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  const fs::path name(relative);
  if (relative.empty()) return std::unexpected(std::string("a store needs a file name"));
  if (name.is_absolute())
    return std::unexpected("store path " + std::string(relative) +
                           " must be relative to the application data folder");
  // Any ".." part is refused before normalising, so "a/../b" is refused even though it would stay
  // inside the folder.
  for (const auto& part : name)
    if (part == "..")
      return std::unexpected("store path " + std::string(relative) + " must not leave the application data folder");
  // "a/./b" becomes "a/b". "a/" and "a/." keep no file name and "./" becomes ".", so all three are
  // refused as folders.
  const fs::path normal = name.lexically_normal();
  if (normal.empty() || normal == "." || !normal.has_filename())
    return std::unexpected("store path " + std::string(relative) + " names a folder, not a file");
  return (fs::path(folder) / normal).string();
}

namespace store_detail {

// The text goes to a fresh temporary file, which is synced, closed and renamed over the file. The
// rename swaps the name only, so a symbolic link there is replaced rather than followed.
std::expected<void, std::string> write_file_replacing(const std::string& path, const std::string& text) {
  SHELL_MAY_BLOCK();
  const fs::path file(path);
  const fs::path folder = file.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);  // 0777 less the umask
  if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());

  std::string temporary;
  int fd = -1;
  // O_EXCL never reuses an existing name. A name clash retries with a new suffix, 17 tries in all
  // (attempts 0 to 16). Any other error stops at once.
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = (folder / (temporary_prefix(file) + random_suffix())).string();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 16)) return std::unexpected(errno_text("cannot create", temporary, errno));
  }
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  // errno is saved before close can overwrite it. If writing succeeded, the error reported is
  // close's own.
  const int write_error = errno;
  if (::close(fd) != 0 || !written) {
    const int err = written ? errno : write_error;
    ::unlink(temporary.c_str());
    return std::unexpected(errno_text("cannot write", temporary, err));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(errno_text("cannot replace", path, err));
  }
  // Make the rename itself durable.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// The depth is checked first because write_json_within bounds only the size. The text then stops
// growing once it passes 64 MiB and the call fails.
std::expected<std::string, std::string> bounded_store_file_text(const nlohmann::json& entries) {
  if (json_value_deeper_than(entries, max_file_depth))
    return std::unexpected("its values nest deeper than " + std::to_string(max_json_depth) + " levels");
  std::string text;
  if (!write_json_within(text, entries, 2, max_store_file_size))
    return std::unexpected(std::string("its text would be larger than 64 MiB"));
  return text;
}

std::expected<nlohmann::json, StoreFileError> read_store_file(const std::string& path) {
  SHELL_MAY_BLOCK();
  auto file = open_regular_file(path);
  // A missing file is not an error: the store starts with no entries.
  if (!file && file.error() == ENOENT) return nlohmann::json::object();
  // Neither waited for (a FIFO) nor read without end (a device): the store starts empty, as for a
  // damaged file, and the user learns why the stored state is gone.
  if (!file && file.error() == not_a_regular_file)
    return std::unexpected(StoreFileError{path + " is not a regular file", true});
  if (!file) return std::unexpected(StoreFileError{errno_text("cannot open", path, file.error())});
  const int fd = file->fd;
  // The size taken at open refuses a large file early. The loop below checks again because the
  // file may grow while it is read.
  if (file->size > max_store_file_size) {
    ::close(fd);
    return std::unexpected(StoreFileError{path + " is larger than 64 MiB", true});
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(StoreFileError{errno_text("cannot read", path, err)});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_store_file_size) {
      ::close(fd);
      return std::unexpected(StoreFileError{path + " is larger than 64 MiB", true});
    }
  }
  ::close(fd);
  if (json_text_deeper_than(text, max_file_depth))
    return std::unexpected(
        StoreFileError{path + " nests deeper than " + std::to_string(max_json_depth) + " levels", true});
  auto entries = parse_store_object(text);
  // Other damage carries no warning flag, so it goes unreported.
  if (!entries) return std::unexpected(StoreFileError{path + " does not hold one JSON object"});
  return std::move(*entries);
}

void remove_stale_temporaries(const std::string& path) {
  SHELL_MAY_BLOCK();
  const fs::path file(path);
  const std::string prefix = temporary_prefix(file);
  std::error_code ec;
  // Errors are ignored: listing stops at the first one, and a file that cannot be removed stays.
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace store_detail
}  // namespace shell
