/*
 * Implements open file handles and the line-by-line reader of a text file. FileHandle runs each
 * operation through locked(), which holds the mutex and fails once the descriptor is closed, so
 * close() waits for any operation under way. open_file turns OpenOptions into open flags and a
 * mode, then wraps the descriptor that open_regular returns. LineSplitter::next calls fill, which
 * reads the file in read_size chunks and cuts out each complete line. Each line goes through take
 * for the UTF-8, "\r" and length checks, while an unfinished tail waits in pending_ for the next
 * read.
 */
#include "shell/services/fs/handles.hpp"

#include "shell/base/try.hpp"
#include "shell/core/lifetime/main_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace shell::fs {

// The work sees the raw descriptor only while the lock is held, and its own return type becomes
// the result type.
template <class Work>
auto FileHandle::locked(Work work) -> decltype(work(0)) {
  SHELL_MAY_BLOCK();
  std::lock_guard lock(mutex_);
  if (!fd_) return std::unexpected(quoted_path(path_) + ": the file handle is closed");
  return work(fd_.get());
}

std::expected<std::vector<std::uint8_t>, std::string> FileHandle::read(std::size_t count) {
  return locked([&](int fd) -> std::expected<std::vector<std::uint8_t>, std::string> {
    // The count is clamped first, so a request for 100 MiB asks read_up_to for at most 16 MiB.
    auto bytes = read_up_to(fd, std::min(count, handle_read_limit));
    if (!bytes) return std::unexpected(failure(path_, bytes.error()));
    return std::move(*bytes);
  });
}

Outcome FileHandle::write(std::span<const std::uint8_t> data) {
  return locked([&](int fd) -> Outcome {
    if (!write_all(fd, data)) return std::unexpected(failure(path_, errno));
    return data.size();
  });
}

Outcome FileHandle::seek(std::int64_t offset, Whence whence) {
  return locked([&](int fd) -> Outcome {
    // Whence::start and Whence::current map to their lseek constants; any other value goes to
    // SEEK_END.
    const int how = whence == Whence::start ? SEEK_SET : whence == Whence::current ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), how);
    if (at < 0) return std::unexpected(failure(path_, errno));
    return static_cast<std::uint64_t>(at);
  });
}

Outcome FileHandle::stat() {
  return locked([&](int fd) { return stat_fd(fd, path_); });
}

Outcome FileHandle::truncate(std::uint64_t length) {
  return locked([&](int fd) -> Outcome {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return std::unexpected(failure(path_, errno));
    return nullptr;
  });
}

void FileHandle::close() {
  std::lock_guard lock(mutex_);
  fd_.reset();
}

std::expected<std::shared_ptr<FileHandle>, std::string> open_file(const Target& t, const OpenOptions& o) {
  SHELL_MAY_BLOCK();
  const bool writes = o.write || o.append;
  // The options are refused before anything is opened; for example, read with create fails here
  // and no file is touched.
  if (!writes && (o.truncate || o.create || o.create_new))
    return std::unexpected(quoted_path(t.path) +
                           ": truncate, create and createNew need write or append");
  // Read together with write or append gives O_RDWR; write or append alone gives O_WRONLY.
  int flags = writes ? (o.read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (o.append) flags |= O_APPEND;
  if (o.truncate) flags |= O_TRUNC;
  // With create_new, O_EXCL makes open fail when the file already exists, and create is then
  // ignored.
  if (o.create_new) flags |= O_CREAT | O_EXCL;
  else if (o.create) flags |= O_CREAT;
  // A mode of 04755 becomes 0755; without a mode, 0666 is passed and open narrows it by the umask.
  const mode_t mode = o.mode ? (*o.mode & 0777) : 0666;
  auto fd = SHELL_TRY(open_regular(t, flags, mode));
  return std::make_shared<FileHandle>(std::move(fd), t.path);
}

std::string LineSplitter::too_long_text() const {
  return quoted_path(path_) + ": the line at byte " + std::to_string(consumed_) +
         " is longer than " + byte_count_text(max_line_) +
         ", the longest line it reads; read such a file a piece at a time through a file handle (fs.open)";
}

std::expected<void, std::string> LineSplitter::take(std::string_view line, Batch& batch, std::size_t& size) {
  // The byte reported is counted from the start of the file, because consumed_ holds the bytes
  // before this line.
  if (auto bad = first_invalid_utf8(line))
    return std::unexpected(quoted_path(path_) + ": the file is not valid UTF-8 (at byte " +
                           std::to_string(consumed_ + *bad) + ")");
  // The "\r" is removed before the length check, so a line of exactly max_line_ bytes followed by
  // "\r" passes.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > max_line_) return std::unexpected(too_long_text());
  size += line.size() + 3;  // as the page's JSON text counts it, roughly
  batch.lines.emplace_back(line);
  return {};
}

std::expected<LineSplitter::Batch, std::string> LineSplitter::next() {
  SHELL_MAY_BLOCK();
  // Once a failure is kept, every later call returns that same error.
  if (failed_) return std::unexpected(*failed_);
  Batch batch;
  if (auto filled = fill(batch); !filled) {
    // The lines before the one that fails still reach the page; the failure comes next.
    if (batch.lines.empty()) return std::unexpected(std::move(filled.error()));
    failed_ = std::move(filled.error());
    return batch;
  }
  batch.end = end_;
  return batch;
}

std::expected<void, std::string> LineSplitter::fill(Batch& batch) {
  std::size_t size = 0;
  std::string buffer(read_size, '\0');
  // batch_bytes is only checked between reads, so one read's complete lines can push a batch past
  // 64 KiB.
  while (!end_ && size < batch_bytes) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(path_, errno));
    }
    if (n == 0) {
      end_ = true;
      // At end of file, a last line without "\n" is still taken.
      if (!pending_.empty()) {
        if (auto taken = take(pending_, batch, size); !taken) return taken;
        pending_.clear();
      }
      break;
    }
    const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t nl; (nl = got.find('\n', from)) != std::string_view::npos; from = nl + 1) {
      std::expected<void, std::string> taken;
      if (pending_.empty()) {
        taken = take(got.substr(from, nl - from), batch, size);
        // consumed_ moves past the line and its "\n", so it stays the file offset where pending_
        // begins.
        consumed_ += nl - from + 1;
      } else {
        pending_.append(got.substr(from, nl - from));
        taken = take(pending_, batch, size);
        consumed_ += pending_.size() + 1;
        pending_.clear();
      }
      if (!taken) return taken;
    }
    // A line without its end yet is held only while it can still be short enough (with a "\r"
    // that may come before its "\n").
    if (pending_.size() + (got.size() - from) > max_line_ + 1) return std::unexpected(too_long_text());
    pending_.append(got.substr(from));
  }
  return {};
}

}  // namespace shell::fs
