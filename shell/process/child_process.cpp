#include "shell/process/child_process.hpp"

#include "shell/core/runtime/descriptor_limit.hpp"
#include "shell/core/lifetime/task_runner.hpp"
#include "shell/process/text.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

extern char** environ;

namespace shell {
namespace {

using asio::posix::stream_descriptor;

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

  // dup2 clears close-on-exec on the child's copies; the originals close at exec. The child
  // starts with no signal blocked (the task runner's threads block every one), SIGPIPE at its
  // default (the application ignores it) and the descriptor limit the application started with.
  ChildStreams child_streams;
  if (streams == Streams::capture) {
    child_streams.out = out_write.get();
    child_streams.err = err_write.get();
  } else {
    child_streams.null_device = true;
  }
  auto started = spawn_child(program.c_str(), argv.data(), child_streams, /*search_path=*/true);
  out_write.reset();
  err_write.reset();
  if (!started) return std::unexpected(os_error_text(started.error()));
  child.pid = *started;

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

// A child's output ends when it closes its pipes, and that is mostly its exit: the kernel closes
// them one by one, a few microseconds before the child can be reaped. Waiting that out here
// saves a second trip through the reactor and another wake-up of a sleeping thread, which costs
// far more. A child that closed its output and runs on is left to the reactor after a short
// bound. Returns waitpid's answer: the pid, 0 while it runs, -1 with errno.
pid_t reap_soon(pid_t pid, int& status) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r != 0 && !(r < 0 && errno == EINTR)) return r;
    if (std::chrono::steady_clock::now() >= until) return 0;
    ::sched_yield();
  }
}

// One of the child's output pipes, read without blocking.
struct Stream {
  Fd fd;
  std::string bytes;
  bool overflowed = false;
  bool ended = false;

  // Reads what is there now: true at the end of the stream or when no more is there yet, the
  // errno of a failed read otherwise. Bytes past `limit` are read and dropped.
  int read_available(char* buf, std::size_t size, std::size_t limit) {
    // A bounded number of reads per wake-up, so that a fast writer cannot keep the thread.
    for (int reads = 0; reads < 16; ++reads) {
      const ssize_t n = ::read(fd.get(), buf, size);
      if (n == 0) {
        ended = true;
        fd.reset();
        return 0;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN ? 0 : errno;
      }
      const std::size_t got = static_cast<std::size_t>(n);
      const std::size_t keep = std::min(got, limit - bytes.size());
      bytes.append(buf, keep);
      if (keep < got) overflowed = true;
    }
    return 0;
  }
};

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
  const pid_t pid = spawned->pid;
  Stream out{std::move(spawned->stdout_read), {}};
  Stream err{std::move(spawned->stderr_read), {}};

  // The pidfd and both pipes in one epoll set of this child's: a single descriptor for the
  // task to wait on. They stay level-triggered, so nothing ready is ever missed.
  const int watch = ::epoll_create1(EPOLL_CLOEXEC);
  std::string failure;
  if (watch < 0) failure = os_error_text(errno);
  for (const int fd : {spawned->pidfd.get(), out.fd.get(), err.fd.get()}) {
    if (!failure.empty()) break;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(watch, EPOLL_CTL_ADD, fd, &ev) != 0) failure = os_error_text(errno);
  }
  if (!failure.empty()) {
    if (watch >= 0) ::close(watch);
    reap_in_background(spawned->pidfd.release(), pid);
    co_return std::unexpected(std::move(failure));
  }
  stream_descriptor waiter(co_await asio::this_coro::executor, watch);

  // At each wake-up the three parts are looked at in the order exit, standard output, standard
  // error; the first that fails ends the wait.
  auto buf = std::make_unique_for_overwrite<char[]>(64 * 1024);
  bool exited = false;
  int status = 0;
  for (;;) {
    const int ended_before = out.ended + err.ended;
    if (!exited) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        ::epoll_ctl(watch, EPOLL_CTL_DEL, spawned->pidfd.get(), nullptr);
      } else if (r < 0 && errno != EINTR) {
        failure = os_error_text(errno);
        break;
      }
    }
    int e = 0;
    if (!out.ended && (e = out.read_available(buf.get(), 64 * 1024, options.capture_limit)) != 0) {
      failure = os_error_text(e);
      break;
    }
    if (!err.ended && (e = err.read_available(buf.get(), 64 * 1024, options.capture_limit)) != 0) {
      failure = os_error_text(e);
      break;
    }
    // Once per stream, at its end: a child writing on after closing one stream costs no more.
    if (!exited && out.ended + err.ended > ended_before) {
      const pid_t r = reap_soon(pid, status);
      if (r == pid) {
        // Its other stream has ended with it, unless a process it started holds it.
        exited = true;
        ::epoll_ctl(watch, EPOLL_CTL_DEL, spawned->pidfd.get(), nullptr);
        continue;
      }
      if (r < 0) {
        failure = os_error_text(errno);
        break;
      }
    }
    if (exited && out.ended && err.ended)
      co_return ChildOutput{status, std::move(out.bytes), std::move(err.bytes), out.overflowed, err.overflowed};
    epoll_event ready[3];
    if (::epoll_wait(watch, ready, 3, 0) > 0) continue;
    asio::error_code ec;
    co_await waiter.async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failure = system_error_text(std::system_error(ec));
      break;
    }
  }
  if (!exited) reap_in_background(spawned->pidfd.release(), pid);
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
