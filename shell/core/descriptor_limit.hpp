#pragma once
// The limit on open descriptors. Desktop sessions start programs with a soft limit of 1,024
// (for the sake of old select() users) under a much higher hard one; a web-view application
// with many connections, files and watches meets the soft one long before it runs short of
// anything real. The application raises its soft limit to the hard one once, as it starts.

#include <sys/resource.h>

#include <expected>
#include <string>

namespace shell {

struct DescriptorLimits {
  rlim_t soft = 0;
  rlim_t hard = 0;
};

// Raises the soft limit to the hard one. What the limits were before, or why they could not
// be read or raised (the process keeps its limit then).
std::expected<DescriptorLimits, std::string> raise_descriptor_limit();

}  // namespace shell
