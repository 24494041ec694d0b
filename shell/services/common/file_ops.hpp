#pragma once
// The file and folder work of the file-system service's commands, on targets that open_target
// found within the scope (target.hpp). Blocking: callers run it off the main thread. Each
// failure of the system is given as failure(path, errno): the command's name, the
// path and the system's own text. Nothing here knows a page call.

#include "shell/services/common/target.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace shell::fs {

using Outcome = std::expected<nlohmann::json, std::string>;

// What stat and lstat answer: {"isFile", "isDirectory", "isSymlink", "size", "mtime", "atime",
// "birthtime" (milliseconds since 1970, or null where the system keeps none), "mode" (the
// permission bits), "readonly" (no write permission bit set), "nlink", "dev", "ino"}.
Outcome stat_target(const Target& t);

// The same of an open file.
Outcome stat_fd(int fd, const std::string& path);

// Opens the regular file of the target with `flags` (O_CREAT makes it with `mode`) without
// waiting on whatever else is there: a FIFO, a device. The descriptor blocks again afterwards.
// Anything but a regular file is refused.
std::expected<UniqueFd, std::string> open_regular(const Target& t, int flags,
                                                  mode_t mode = 0);
// ""<path>": not a regular file".
std::string not_regular_text(std::string_view path);

// Reads up to `count` bytes from the position, fewer only at the end of the file; the errno of a
// failure.
std::expected<std::vector<std::uint8_t>, int> read_up_to(int fd, std::size_t count);

// Writes all of `data`; false with errno set on a failure.
bool write_all(int fd, std::string_view data);
bool write_all(int fd, std::span<const std::uint8_t> data);

// Whether something is there (a link that leads nowhere counts as nothing).
Outcome exists_target(const Target& t);

// The folder's entries, sorted by name, as JSON text:
// [{"name", "isFile", "isDirectory", "isSymlink"}].
std::expected<std::string, std::string> read_folder(const Target& t);

// Makes the folder with `mode` (masked to 0777; 0777 when absent, less the process's umask).
// Recursive: every missing folder on the way that is in the scope too; an existing folder is
// then no failure.
// `path` is absolute and normalised; each folder made is found by open_target.
Outcome make_folder(const PathScope& scope, const std::string& path, bool recursive, std::optional<std::uint32_t> mode);

// Removes a file, link or empty folder; recursive: a folder with everything in it, which must
// all be in the scope (else nothing is removed). Links are removed, never followed.
Outcome remove_target(const PathScope& scope, const Target& t, bool recursive);

// Renames `from` to `to`, replacing a file there. Across file systems a file is copied and then
// removed; a folder is refused.
Outcome rename_target(const PathScope& scope, const Target& from, const Target& to);

// Copies the regular file `from` to `to` with its permission bits. The copy is written beside
// `to` under a temporary name and renamed into place, so a failed copy leaves nothing behind
// and `to` unchanged.
Outcome copy_file(const PathScope& scope, const Target& from, const Target& to);

// Sets the regular file's length, cutting it or filling it with zero bytes.
Outcome truncate_target(const Target& t, std::uint64_t length);

// A file's size, or a folder's total: the sizes of everything in it, links not followed.
Outcome size_of(const PathScope& scope, const Target& t);

// The deepest that a walk of a folder tree (remove recursive, size) goes: each folder on the way
// down stays open, with its list of entries, until the walk comes back up, so a walk holds at
// most this many descriptors (and the blocking pool runs a few walks at once). A page can nest
// folders deeper than any path names them (by renames); such a tree is refused whole, before
// anything in it is changed.
inline constexpr std::size_t max_walk_depth = 256;
// ""<path>": its folders nest deeper than 256 levels, the deepest that are walked".
std::string too_deep_text(std::string_view path);

// The most bytes of a file that readTextFile holds at once. Its answer costs far more on its way
// to the page: its JSON text is up to six times as long (control characters), and the web
// engine copies that again (measured: 16 MiB of NUL bytes raise the peak by 460 MiB, of plain
// text by 100 MiB).
inline constexpr std::uint64_t held_read_limit = std::uint64_t{16} << 20;

// The most bytes that one readFile gives. They stream through the application a piece at a
// time, but the page gets them as one buffer.
inline constexpr std::uint64_t read_file_limit = std::uint64_t{1} << 30;

// The regular file's bytes, held at once: a file larger than `limit` bytes is refused before any
// of it is read, and so is one that grows past `limit` while it is read (too_large_text, with
// `advice` after it).
std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const Target& t, std::uint64_t limit,
                                                                 std::string_view advice = {});

// The regular file's text, as read_bytes reads it; fails when it is not UTF-8.
Outcome read_text(const Target& t, std::uint64_t limit, std::string_view advice = {});

// ""<path>": the file is <size> bytes, larger than the <limit as
// byte_count_text> that are read at once; <advice>", or, without a size, "the file grew
// while it was read, past the ...".
std::string too_large_text(std::string_view path, std::optional<std::uint64_t> size,
                           std::uint64_t limit, std::string_view advice);

// "<n> bytes", with " (<m> MiB)" after it for a whole number of MiB.
std::string byte_count_text(std::uint64_t bytes);

struct WriteOptions {
  bool append = false;
  bool create = true;       // make the file when it is not there
  bool create_new = false;  // make the file, failing when it is there
  std::optional<std::uint32_t> mode;  // for a new file, masked to 0777; 0666 less the umask when absent
};
// Writes `data` to the file. Appending adds to its end (a failure cuts the file back to where it
// was); otherwise the file gets exactly `data`: written beside it under a temporary name and
// renamed into place, so a failure leaves the old file whole and no new one behind. A replaced
// file keeps its permission bits.
Outcome write_data(const PathScope& scope, const Target& t, std::string_view data, const WriteOptions& options);

// The same write, with its bytes given piece by piece: begin, write each piece, finish. Until
// finish, nothing is replaced; a writer that goes unfinished (a piece failed, or the bytes
// stopped coming) removes its temporary file, cuts an appended file back, or removes the file
// that a create-new write made.
class FileWriter {
 public:
  // Holds its own hold of the target's folder: `t` may go.
  static std::expected<FileWriter, std::string> begin(const PathScope& scope, const Target& t,
                                                      const WriteOptions& options);
  FileWriter(FileWriter&&) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  ~FileWriter();

  std::expected<void, std::string> write(std::string_view piece);
  // Puts the bytes in place. A file that they replace stays referenced until the writer goes:
  // the system frees its pages and blocks when the last reference goes, which for a large file
  // takes long enough that the caller lets the writer go once it has answered.
  Outcome finish();
  // The path as the command was given it, for texts.
  const std::string& path() const;

 private:
  struct State;
  explicit FileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Hands the pages that freed memory leaves to the system, once a transfer of megabytes is over:
// the allocator keeps them otherwise, in every thread's arena that the transfer touched.
void release_freed_memory();

// Where the first byte lies that is not part of a UTF-8 character; nothing for valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

}  // namespace shell::fs
