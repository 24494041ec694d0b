#include "shell/core/bytes/regular_file.hpp"

#include "shell/core/lifetime/main_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace shell {

std::expected<RegularFile, int> open_regular_file(const std::string& path) {
  SHELL_MAY_BLOCK();
  // The type is checked on the opened descriptor, so nothing swapped in after a check by name
  // slips through. O_NOCTTY: a terminal at the path must not become the controlling terminal.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  const int err = ::fstat(fd, &st) != 0 ? errno : 0;
  if (err != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(err != 0 ? err : not_a_regular_file);
  }
  // A regular file's reads never wait anyway; the descriptor goes on as an ordinary one.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return RegularFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace shell
