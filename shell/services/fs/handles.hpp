#pragma once
// Open files that a page holds by a resource id: file handles, and the reader of a text file's
// lines. Blocking: callers run their work off the main thread. Nothing here knows a page call.

#include "shell/services/common/file_ops.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::fs {

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;
  bool create_new = false;
  std::optional<std::uint32_t> mode;  // for a new file, masked to 0777; 0666 less the umask when absent
};

enum class Whence { start, current, end };

// The most bytes that one read of a handle gives.
inline constexpr std::size_t handle_read_limit = std::size_t{16} << 20;

// An open regular file. Its operations take turns, so that close() never pulls the descriptor
// from under one; after close() they fail.
class FileHandle {
 public:
  static constexpr std::string_view resource_kind = "file handle";
  // The page-side class whose objects stand for it.
  static constexpr std::string_view page_classes[] = {"FileHandle"};

  FileHandle(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // Up to `count` bytes (at most handle_read_limit) from the position; none at the end.
  std::expected<std::vector<std::uint8_t>, std::string> read(std::size_t count);
  // Writes all of `data` at the position (at the end for a handle opened to append); the count.
  Outcome write(std::span<const std::uint8_t> data);
  // Moves the position; the new position.
  Outcome seek(std::int64_t offset, Whence whence);
  Outcome stat();
  Outcome truncate(std::uint64_t length);
  void close();

 private:
  template <class Work>
  auto locked(Work work) -> decltype(work(0));

  std::mutex mutex_;
  UniqueFd fd_;
  const std::string path_;
};

// Opens the target's regular file as the options say: reading when none of write and append is
// asked; truncate, create and createNew need write or append.
std::expected<std::shared_ptr<FileHandle>, std::string> open_file(const Target& t, const OpenOptions& options);

// The longest line that a line reader gives: a longer one fails the reader once that much of it
// has been read, before more of it is held.
inline constexpr std::size_t line_limit = std::size_t{2} << 20;

// The lines of a text file, read in batches of about batch_bytes of text. A line ends at "\n"
// (a "\r" before it is not part of it); the last line needs none. Invalid UTF-8, and a line
// longer than `max_line` bytes, are failures.
class LineSplitter {
 public:
  static constexpr std::size_t batch_bytes = 64 * 1024;
  // What one read of the file takes; every line complete in it joins the batch.
  static constexpr std::size_t read_size = 256 * 1024;

  LineSplitter(UniqueFd fd, std::string path, std::size_t max_line = line_limit)
      : fd_(std::move(fd)), path_(std::move(path)), max_line_(max_line) {}

  struct Batch {
    std::vector<std::string> lines;
    bool end = false;  // no line comes after these
  };
  // The next lines; one caller at a time. A failure comes after the lines before it.
  std::expected<Batch, std::string> next();

 private:
  // Reads lines into the batch until it is full or the file ends.
  std::expected<void, std::string> fill(Batch& batch);
  std::expected<void, std::string> take(std::string_view line, Batch& batch, std::size_t& size);
  std::string too_long_text() const;

  UniqueFd fd_;
  const std::string path_;
  const std::size_t max_line_;
  std::string pending_;       // bytes after the last line ending read
  std::uint64_t consumed_ = 0;  // bytes of the file before `pending_`
  bool end_ = false;
  std::optional<std::string> failed_;  // what the next batch fails with
};

}  // namespace shell::fs
