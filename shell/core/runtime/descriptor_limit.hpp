#pragma once
// The limit on open descriptors. Desktop sessions start programs with a soft limit of 1,024
// (for the sake of old select() users) under a much higher hard one; a web-view application
// with many connections, files and watches meets the soft one long before it runs short of
// anything real. The application raises its soft limit to the hard one once, as it starts.

#include <sys/resource.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

namespace shell {

struct DescriptorLimits {
  rlim_t soft = 0;
  rlim_t hard = 0;
};

// Raises the soft limit to the hard one. What the limits were before, or why they could not
// be read or raised (the process keeps its limit then).
std::expected<DescriptorLimits, std::string> raise_descriptor_limit();

// The soft limit as it was before the first raise_descriptor_limit raised it; nothing when it
// was not raised. Children get it back: a program that relies on the usual limit to keep its
// descriptors below select()'s 1,024 must not find it gone.
std::optional<rlim_t> descriptor_limit_before_raise();

// How a child's standard streams begin.
struct ChildStreams {
  bool null_device = false;  // standard input, output and error on /dev/null
  int out = -1;              // made its standard output (and `err` its standard error) when given
  int err = -1;
  bool close_others = false;  // every other descriptor closed, close-on-exec or not
};

// Starts `argv[0]`'s program (`program`, looked up in PATH with `search_path` when it holds no
// slash) with the process's environment, as posix_spawn would but with the soft descriptor limit
// that the process started with: no signal blocked, SIGPIPE back at its default. The child's
// pid, or the error number of the fork or the exec.
std::expected<pid_t, int> spawn_child(const char* program, char* const argv[], const ChildStreams& streams,
                                      bool search_path);

}  // namespace shell
