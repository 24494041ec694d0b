#pragma once
// The page services that an application installs as shell plug-ins beside the key-value store:
// dialogs, process control, the file system, system information and page fetching. Each is a
// table of commands; a command that its table does not hold yet is answered with the one
// not-offered text of the bridge.

#include "shell/core/calls/service.hpp"

#include <memory>

namespace shell {

std::shared_ptr<Service> make_dialog_service();
std::shared_ptr<Service> make_process_service();
std::shared_ptr<Service> make_fs_service();
std::shared_ptr<Service> make_os_service();
std::shared_ptr<Service> make_http_service();
// The page fetch service's requests that one document may have waiting for their answer (a
// connection and the response head) at once, and the bytes that they hold meanwhile (their
// messages, and the first piece of a body until the server reads it); a fetch past either is
// refused. A request larger than the byte bound is let in when no other of its document waits.
inline constexpr std::size_t max_requests_waiting = 4096;
inline constexpr std::uint64_t max_request_bytes_waiting = std::uint64_t{64} << 20;

}  // namespace shell
