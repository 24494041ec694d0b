#include "shell/core/descriptor_limit.hpp"

#include <cerrno>
#include <cstring>

namespace shell {

std::expected<DescriptorLimits, std::string> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::string("cannot read the limit on open files: ") + std::strerror(errno));
  const DescriptorLimits before{limit.rlim_cur, limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return before;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::string("cannot raise the limit on open files: ") + std::strerror(errno));
  return before;
}

}  // namespace shell
