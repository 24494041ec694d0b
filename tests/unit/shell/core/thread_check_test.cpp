// The thread checks: a main-thread-only function called on another thread, and a thread of the
// task runner that would wait for the main thread, end the process with a message that names
// the function. The library's own checks hold in debug and sanitizer builds.

#include "shell/core/events.hpp"
#include "shell/core/main_queue.hpp"
#include "shell/core/task_runner.hpp"
#include "shell/core/windows.hpp"
#include "tests/support/fake_window.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

class MainThreadCheck : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MainThreadCheck, EndsTheProcessWhenCalledOffTheMainThread) {
  EXPECT_DEATH(
      {
        shell::mark_main_thread();
        shell::require_main_thread("planted_function");  // on the main thread: passes
        std::thread([] { shell::require_main_thread("planted_function"); }).join();
      },
      "thread check: planted_function runs on the main thread only, and was called on another thread");
}

TEST_F(MainThreadCheck, CatchesAPlantedFaultInAMainThreadOnlyFunction) {
  if (!shell::thread_checks) GTEST_SKIP() << "the library's checks hold in debug and sanitizer builds only";
  EXPECT_DEATH(
      {
        shell::mark_main_thread();
        shell::EventBroadcaster events;
        events.attach_webview("main", [](std::string) {});
        // The fault: the web views change off the main thread.
        std::thread([&] { events.detach_webview("main"); }).join();
      },
      "thread check: .*detach_webview.* runs on the main thread only");
}

asio::awaitable<void> ask_and_wait(shell::WindowRef window) {
  // The fault: a task waits for the main thread's answer, holding its pool thread.
  (void)shell::query_fullscreen(window);
  co_return;
}

TEST_F(MainThreadCheck, CatchesATaskThatWaitsForTheMainThread) {
  if (!shell::thread_checks) GTEST_SKIP() << "the library's checks hold in debug and sanitizer builds only";
  EXPECT_DEATH(
      {
        shell::mark_main_thread();
        shell::start_detached_task(ask_and_wait(std::make_shared<test_support::FakeWindow>("main")));
        for (;;) std::this_thread::yield();  // the check ends the process
      },
      "thread check: .* waits for the main thread, and was called on a thread of the task runner");
}

}  // namespace
