#pragma once
// The child process runner: starts a program with posix_spawn (SIGPIPE back at its default in the
// child), captures its standard output and standard error through pipes and reports its raw wait
// status. Waiting suspends the calling task: the pipes are read as they become readable and the
// exit is seen through the child's pidfd, so no worker thread is held. Only the child's own pid is
// ever waited for, and no SIGCHLD handler is installed.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <vector>

namespace shell {

struct ChildOutput {
  int wait_status = 0;  // as waitpid reports it: zero exactly for a normal exit with code 0
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The stream went past the capture limit: the bytes above hold its start, the rest was read
  // and dropped.
  bool stdout_overflowed = false;
  bool stderr_overflowed = false;
};

struct ChildOptions {
  // Bytes kept of each stream; the rest is still read (the child never stalls on a full pipe).
  std::size_t capture_limit = std::numeric_limits<std::size_t>::max();
};

// Text of the start failure for an argument that holds a NUL character.
inline constexpr std::string_view nul_in_argument_text = "nul byte found in provided data";

// Runs `program` (looked up in PATH when it holds no "/") with `args` after argument zero, the
// program itself. Standard input, environment and working folder are the application's. Resolves
// once the child has exited and both of its streams have ended. The error text is the operating
// system's error display text, or nul_in_argument_text. After an error while waiting, a child
// that still runs is left running and reaped in the background once it ends.
asio::awaitable<std::expected<ChildOutput, std::string>> run_child_process(std::string program,
                                                                           std::vector<std::string> args,
                                                                           ChildOptions options = {});

// Which system's rules the launcher follows.
enum class HostSystem { linux_desktop, macos };
HostSystem this_host_system();

// The program that hands an address to the default handler: "/usr/bin/open" on macOS,
// "xdg-open" (looked up in PATH) on Linux desktops.
std::string_view default_handler_program(HostSystem system);

// Runs the default handler with `address` as its one argument, its standard streams on the null
// device, and resolves once it has exited. Fails with the system's error text when it cannot be
// started or waited for, and with "Launcher {} failed with {}" (the program and the address,
// each quoted, then the exit status) when it exits with another status than 0 or by a signal.
asio::awaitable<std::expected<void, std::string>> launch_with_default_handler(std::string address);

// "exit status: 3", or "signal: 9 (SIGKILL)" (with " (core dumped)" when it dumped core).
std::string exit_status_text(int wait_status);

}  // namespace shell
