#pragma once
// Opening a file that must be a regular file. A FIFO, device, socket or folder at the path (or
// at the end of its links) is refused, and the open itself never waits: a FIFO without a writer
// would hold a plain open for ever, and a device such as /dev/zero never ends.

#include <cstdint>
#include <expected>
#include <string>

namespace shell {

struct RegularFile {
  int fd = -1;             // read-only, close-on-exec, blocking; the caller closes it
  std::uint64_t size = 0;  // the file's size when it was opened
};

// What the path leads to is something other than a regular file.
inline constexpr int not_a_regular_file = 0;

// The open file, or the errno of the failed open (`not_a_regular_file` for anything else).
std::expected<RegularFile, int> open_regular_file(const std::string& path);

}  // namespace shell
