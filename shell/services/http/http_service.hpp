#pragma once
// The page fetch service "http": network requests that pages make natively.

#include "shell/core/calls/service.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace shell {

std::shared_ptr<Service> make_http_service();

// The page fetch service's requests that one document may have waiting for their answer (a
// connection and the response head) at once, and the bytes that they hold meanwhile (their
// messages, and the first piece of a body until the server reads it); a fetch past either is
// refused. A request larger than the byte bound is let in when no other of its document waits.
inline constexpr std::size_t max_requests_waiting = 4096;
inline constexpr std::uint64_t max_request_bytes_waiting = std::uint64_t{64} << 20;

}  // namespace shell
