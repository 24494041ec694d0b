#include "shell/core/lifetime/quit_signals.hpp"

#include "shell/core/lifetime/task_runner.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  bool all_on_pool = true;

  void note() {
    std::lock_guard lock(mutex);
    ++count;
    all_on_pool = all_on_pool && shell::on_task_thread();
    changed.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return count >= n; });
  }
};

// The scheduler state of a thread of this process: 'S' while it sleeps in a blocking call.
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// One process, one watch: the handlers, and what they call, stay to the end.
Calls calls;

TEST(QuitSignals, EachSignalReachesTheCallbackAndInterruptsNothing) {
  auto watched = shell::watch_quit_signals([] { calls.note(); });
  ASSERT_TRUE(watched) << watched.error();

  // Nothing is blocked on the watching thread, so its children inherit no blocked signal.
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) EXPECT_FALSE(sigismember(&mask, number)) << number;

  // Each signal, as often as it comes, calls back on the task runner; the process lives on.
  int expected = 0;
  for (int number : {SIGTERM, SIGINT, SIGHUP, SIGTERM}) {
    ASSERT_EQ(::kill(::getpid(), number), 0);
    ASSERT_TRUE(calls.wait_for(++expected)) << "signal " << number;
  }
  EXPECT_TRUE(calls.all_on_pool);

#if !defined(__SANITIZE_THREAD__)  // which holds a signal back until the blocking call returns
  // A signal that lands on a thread blocked in a read leaves the read going, not failed with EINTR.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pthread_t reader = pthread_self();
  const pid_t reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  std::thread sender([&] {
    while (thread_state(reader_tid) != 'S') std::this_thread::yield();
    pthread_kill(reader, SIGHUP);
    calls.wait_for(expected + 1);
    (void)!::write(fds[1], "x", 1);
  });
  char byte = 0;
  const ssize_t got = ::read(fds[0], &byte, 1);
  const int error = errno;
  sender.join();
  EXPECT_EQ(got, 1) << std::strerror(error);
  EXPECT_EQ(byte, 'x');
  ::close(fds[0]);
  ::close(fds[1]);
#endif
}

}  // namespace
