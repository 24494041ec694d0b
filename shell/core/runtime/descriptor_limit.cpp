#include "shell/core/runtime/descriptor_limit.hpp"

#include "shell/core/lifetime/main_queue.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace shell {

namespace {
// 0 while the limit was never raised.
std::atomic<rlim_t> soft_before_raise{0};
}  // namespace

std::optional<rlim_t> descriptor_limit_before_raise() {
  const rlim_t before = soft_before_raise.load();
  if (before == 0) return std::nullopt;
  return before;
}

std::expected<DescriptorLimits, std::string> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::string("cannot read the limit on open files: ") + std::strerror(errno));
  const DescriptorLimits before{limit.rlim_cur, limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return before;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::string("cannot raise the limit on open files: ") + std::strerror(errno));
  rlim_t none = 0;
  soft_before_raise.compare_exchange_strong(none, before.soft);
  return before;
}

std::expected<pid_t, int> spawn_child(const char* program, char* const argv[], const ChildStreams& streams,
                                      bool search_path) {
  SHELL_MAY_BLOCK();
  // posix_spawn cannot set a resource limit: the child is made with vfork and takes the same
  // steps itself. Everything it needs is made before, as it may call nothing but the system.
  const auto before = descriptor_limit_before_raise();
  rlimit child_limit{};
  if (before && ::getrlimit(RLIMIT_NOFILE, &child_limit) == 0) child_limit.rlim_cur = std::min(*before, child_limit.rlim_max);
  const bool set_limit = before.has_value();
  // The exec's failure comes back through a pipe that the exec closes: memory shared with a
  // vfork child cannot carry it where vfork is a fork (under a thread sanitizer).
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  // Every signal blocked until the child has set its handlers back: a handler of this process
  // must never run in the child, which shares its memory until the exec.
  sigset_t all, old, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) {
    auto fail = [&](int error) {
      [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    };
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction action {};
      if (::sigaction(sig, nullptr, &action) != 0) continue;
      if (action.sa_handler == SIG_DFL || (action.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
      action.sa_handler = SIG_DFL;
      action.sa_flags = 0;
      sigemptyset(&action.sa_mask);
      ::sigaction(sig, &action, nullptr);
    }
    if (set_limit) ::setrlimit(RLIMIT_NOFILE, &child_limit);
    if (streams.null_device) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0) fail(errno);
      for (int fd = 0; fd <= 2; ++fd)
        if (null != fd) ::dup2(null, fd);
      if (null > 2) ::close(null);
    }
    if (streams.out >= 0) ::dup2(streams.out, STDOUT_FILENO);
    if (streams.err >= 0) ::dup2(streams.err, STDERR_FILENO);
    if (streams.close_others) {
      // All but the report, which the exec closes.
      const unsigned keep = static_cast<unsigned>(report[1]);
      if (keep > 3) ::syscall(SYS_close_range, 3U, keep - 1, 0U);
      ::syscall(SYS_close_range, std::max(keep + 1, 3U), ~0U, 0U);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (search_path) ::execvpe(program, argv, environ);
    else ::execve(program, argv, environ);
    fail(errno);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(fork_error);
  }
  int exec_error = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    // Its own child, ended at once: reaped here, no one else waits for it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(exec_error);
  }
  return pid;
}

}  // namespace shell
