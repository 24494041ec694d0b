#include "shell/core/descriptor_limit.hpp"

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
  // posix_spawn cannot set a resource limit: the child is made with vfork and takes the same
  // steps itself. Everything it needs is made before, as it may call nothing but the system.
  const auto before = descriptor_limit_before_raise();
  rlimit child_limit{};
  if (before && ::getrlimit(RLIMIT_NOFILE, &child_limit) == 0) child_limit.rlim_cur = std::min(*before, child_limit.rlim_max);
  const bool set_limit = before.has_value();
  // Every signal blocked until the child has set its handlers back: a handler of this process
  // must never run in the child, which shares its memory until the exec.
  sigset_t all, old, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile int exec_error = 0;
  const pid_t pid = ::vfork();
  if (pid == 0) {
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
      if (null < 0) {
        exec_error = errno;
        ::_exit(127);
      }
      for (int fd = 0; fd <= 2; ++fd)
        if (null != fd) ::dup2(null, fd);
      if (null > 2) ::close(null);
    }
    if (streams.out >= 0) ::dup2(streams.out, STDOUT_FILENO);
    if (streams.err >= 0) ::dup2(streams.err, STDERR_FILENO);
    if (streams.close_others) ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (search_path) ::execvpe(program, argv, environ);
    else ::execve(program, argv, environ);
    exec_error = errno;
    ::_exit(127);
  }
  const int error = pid < 0 ? errno : exec_error;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(error);
  if (error != 0) {
    // Its own child, ended at once: reaped here, no one else waits for it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
  }
  return pid;
}

}  // namespace shell
