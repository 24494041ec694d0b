#pragma once
// The single-instance guard: the first instance of an application listens on a local socket
// named after its identifier; a later start hands its argument list and working folder to it
// and ends with exit status 0.
//
// The first instance holds a lock on "<socket path>.lock" for its whole life, taken before it
// binds. So a socket file whose lock nobody holds is stale, and only the holder of the lock
// removes it; a start that finds the lock held is a later start, even while the first instance
// has not begun to listen yet.
//
// A hand-over counts only when the running instance confirms it. A later start that gets no
// confirmation in time runs as an instance of its own without single-instance protection and
// says so in one line on standard error.
//
// Both ends check who is on the other side: the running instance takes a hand-over only from
// a process of its own user, and a later start hands over only to a socket file that is a
// socket owned by its own user, served by a process of its own user. A socket or lock file of
// another user is never removed; the start then runs without single-instance protection, as it
// does when it cannot listen.
//
// The message of a hand-over: "shell-single-instance/1", then the working folder and each
// argument, every one of them followed by a NUL byte. Anything else is dropped. The running
// instance confirms a message it took with one byte, ASCII ACK (0x06).

#include "shell/core/calls/plugin.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

using SecondInstanceCallback =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

struct SingleInstanceOptions {
  std::string socket_folder = "/tmp";
  // Ends the process after a hand-over; by default at once (standard streams flushed, no exit
  // handlers run) with the given status.
  std::function<void(int status)> exit_process;
  // What a hand-over sends; by default this process's arguments and working folder.
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
  // How long a later start waits for the running instance to confirm its hand-over, including
  // the time the running instance may still need to begin listening.
  std::chrono::milliseconds hand_over_wait{5000};
};

// "<identifier with every '.' and '-' replaced by '_'>_si.sock".
std::string single_instance_socket_name(std::string_view identifier);

std::string encode_hand_over(const std::vector<std::string>& args, std::string_view cwd);
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};
// Nothing for a malformed message.
std::optional<HandOver> decode_hand_over(std::string_view message);

class SingleInstancePlugin final : public Plugin {
 public:
  // `on_second_instance` is called once for every later start, on a task-runner worker thread,
  // one call at a time, in the order in which the starts arrive.
  explicit SingleInstancePlugin(SecondInstanceCallback on_second_instance, SingleInstanceOptions options = {});
  ~SingleInstancePlugin() override;

  std::string_view name() const override { return "single-instance"; }
  // Hands over and ends the process when a running instance confirms; claims the lock and the
  // socket and listens when no instance runs. Never fails: otherwise this instance runs
  // unprotected.
  std::expected<void, std::string> initialise(const AppHandle& app) override;
  // Releases the socket and the lock (see release()).
  void on_exit() override;

  // Stops listening, removes the socket file and the lock file (only the ones this instance
  // made) and gives up the lock, so that a new process can become the first instance while
  // this one is still ending (a restart). Idempotent; callable from any thread.
  void release();

  // Whether this instance listens for later starts.
  bool listening() const;
  const std::string& socket_path() const { return socket_path_; }

 private:
  struct Listener;
  SecondInstanceCallback on_second_instance_;
  SingleInstanceOptions options_;
  std::string socket_path_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace shell
