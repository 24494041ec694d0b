// The thread checks: a main-thread-only function called on another thread, a thread of the task
// runner that would wait for the main thread, and blocking work on the main thread end the
// process with a message that names the function. The library's own checks hold in debug and
// sanitizer builds.

#include "shell/core/bytes/regular_file.hpp"
#include "shell/core/calls/events.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/lifetime/task_runner.hpp"
#include "shell/core/platform/windows.hpp"
#include "tests/support/fake_window.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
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

TEST_F(MainThreadCheck, EndsTheProcessWhenTheMainThreadBlocks) {
  EXPECT_DEATH(
      {
        shell::mark_main_thread();
        std::thread([] { shell::require_may_block("planted_read"); }).join();  // off the main thread: passes
        shell::require_may_block("planted_read");
      },
      "thread check: planted_read blocks, and was called on the main thread");
}

TEST_F(MainThreadCheck, CatchesAPlantedBlockingCallOnTheMainThread) {
  if (!shell::thread_checks) GTEST_SKIP() << "the library's checks hold in debug and sanitizer builds only";
  const auto file = std::filesystem::temp_directory_path() / ("thread-check-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  // The fault: a store file read where the event loop runs.
  EXPECT_DEATH(
      {
        shell::mark_main_thread();
        (void)shell::open_regular_file(file.string());
      },
      "thread check: .*open_regular_file.* blocks, and was called on the main thread");
  std::filesystem::remove(file);
}

// A recorder names each blocking call on the main thread instead of ending the process; other
// threads, and the exit work after the loop, may block.
TEST_F(MainThreadCheck, ARecorderNamesTheBlockingCallsOfTheMainThread) {
  shell::mark_main_thread();
  shell::BlockingCallRecorder recorder;
  shell::require_may_block("first");
  std::thread([] { shell::require_may_block("elsewhere"); }).join();
  shell::require_may_block("second");
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"first", "second"}));
  shell::main_loop_ended();
  shell::require_may_block("at exit");
  EXPECT_TRUE(recorder.take().empty());
  shell::mark_main_thread();
}

// State that only the main thread touches, reached from another thread.
TEST_F(MainThreadCheck, MainThreadOnlyStateEndsTheProcessWhenTouchedElsewhere) {
  if (!shell::thread_checks) GTEST_SKIP() << "the library's checks hold in debug and sanitizer builds only";
  EXPECT_DEATH(
      {
        shell::mark_main_thread();
        shell::MainThreadOnly<std::vector<int>> open;
        open->push_back(1);
        std::thread([&] { open->push_back(2); }).join();
      },
      "thread check: .*MainThreadOnly.* runs on the main thread only");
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
