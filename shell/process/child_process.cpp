#include "shell/process/child_process.hpp"

#include "shell/core/task_runner.hpp"
#include "shell/process/text.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

extern char** environ;

namespace shell {
namespace {

using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

enum class Streams { capture, null_device };

struct Spawned {
  pid_t pid = -1;
  Fd pidfd;
  Fd stdout_read;
  Fd stderr_read;
};

std::string system_error_text(const std::system_error& e) {
  if (e.code().category() == std::system_category() || e.code().category() == std::generic_category())
    return os_error_text(e.code().value());
  return e.code().message();
}

std::expected<Spawned, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                          Streams streams) {
  if (program.find('\0') != std::string::npos) return std::unexpected(std::string(nul_in_argument_text));
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return std::unexpected(std::string(nul_in_argument_text));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Spawned child;
  Fd out_write, err_write;
  if (streams == Streams::capture) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    child.stdout_read = Fd(out[0]);
    out_write = Fd(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    child.stderr_read = Fd(err[0]);
    err_write = Fd(err[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(os_error_text(rc));
  }
  if (streams == Streams::capture) {
    // dup2 clears close-on-exec on the child's copies; the originals close at exec.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  } else {
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The application ignores SIGPIPE; the child gets the default back. The task runner's threads
  // block every signal, and a child must not inherit that: it starts with none blocked.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &mask);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnp(&child.pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out_write.reset();
  err_write.reset();
  if (rc != 0) return std::unexpected(os_error_text(rc));

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  // Without a pidfd the child cannot be awaited; it is left to run.
  if (pidfd < 0) return std::unexpected(os_error_text(errno));
  child.pidfd = Fd(pidfd);
  return child;
}

// The child's raw wait status once it has exited. The status is queried without blocking first
// and after every wake-up of the pidfd.
asio::awaitable<int> await_exit(stream_descriptor& pidfd, pid_t pid, bool& exited) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      exited = true;
      co_return status;
    }
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::system_category());
    if (r == 0) co_await pidfd.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
  }
}

struct Drained {
  std::string bytes;
  bool overflowed = false;
};

asio::awaitable<Drained> drain(stream_descriptor& pipe, std::size_t limit) {
  Drained out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    asio::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) throw std::system_error(ec);
    const std::size_t keep = std::min(n, limit - out.bytes.size());
    out.bytes.append(buf.data(), keep);
    if (keep < n) out.overflowed = true;
  }
  co_return out;
}

// Collects the exit status of a child that nobody waits for any more, once it ends.
void reap_in_background(int pidfd, pid_t pid) {
  start_detached_task([](int fd, pid_t child) -> asio::awaitable<void> {
    stream_descriptor desc(co_await asio::this_coro::executor, fd);
    bool exited = false;
    try {
      co_await await_exit(desc, child, exited);
    } catch (const std::system_error&) {
    }
  }(pidfd, pid));
}

}  // namespace

asio::awaitable<std::expected<ChildOutput, std::string>> run_child_process(std::string program,
                                                                           std::vector<std::string> args,
                                                                           ChildOptions options) {
  auto spawned = spawn(program, args, Streams::capture);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  const auto ex = co_await asio::this_coro::executor;
  const pid_t pid = spawned->pid;
  stream_descriptor pidfd(ex, spawned->pidfd.release());
  stream_descriptor out(ex, spawned->stdout_read.release());
  stream_descriptor err(ex, spawned->stderr_read.release());
  bool exited = false;
  std::string failure;
  try {
    auto [status, o, e] = co_await (await_exit(pidfd, pid, exited) && drain(out, options.capture_limit) &&
                                    drain(err, options.capture_limit));
    co_return ChildOutput{status, std::move(o.bytes), std::move(e.bytes), o.overflowed, e.overflowed};
  } catch (const std::system_error& e) {
    failure = system_error_text(e);
  }
  if (!exited) reap_in_background(pidfd.release(), pid);
  co_return std::unexpected(std::move(failure));
}

HostSystem this_host_system() {
#if defined(__APPLE__)
  return HostSystem::macos;
#else
  return HostSystem::linux_desktop;
#endif
}

std::string_view default_handler_program(HostSystem system) {
  switch (system) {
    case HostSystem::macos: return "/usr/bin/open";
    case HostSystem::linux_desktop: break;
  }
  return "xdg-open";
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "unrecognised wait status: " + std::to_string(wait_status);
}

asio::awaitable<std::expected<void, std::string>> launch_with_default_handler(std::string address) {
  const std::string program(default_handler_program(this_host_system()));
  auto spawned = spawn(program, {address}, Streams::null_device);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  const pid_t pid = spawned->pid;
  stream_descriptor pidfd(co_await asio::this_coro::executor, spawned->pidfd.release());
  bool exited = false;
  int status = 0;
  std::string failure;
  try {
    status = co_await await_exit(pidfd, pid, exited);
  } catch (const std::system_error& e) {
    failure = system_error_text(e);
  }
  if (!exited) {
    reap_in_background(pidfd.release(), pid);
    co_return std::unexpected(std::move(failure));
  }
  if (status == 0) co_return std::expected<void, std::string>{};
  co_return std::unexpected("Launcher " + quoted_text(program) + " " + quoted_text(address) + " failed with " +
                            exit_status_text(status));
}

}  // namespace shell
