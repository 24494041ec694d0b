#include "shell/core/lifetime/task_runner.hpp"

#include "shell/core/lifetime/event_loop.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

asio::awaitable<int> answer_after_timer() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await t.async_wait(asio::use_awaitable);
  co_return 42;
}

TEST(TaskRunner, RunToCompletionDrivesTheTaskOnTheCallingThread) {
  auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto task = [&]() -> asio::awaitable<int> {
    int v = co_await answer_after_timer();
    ran_on = std::this_thread::get_id();
    co_return v;
  };
  EXPECT_EQ(shell::run_to_completion(task()), 42);
  EXPECT_EQ(ran_on, caller);
}

asio::awaitable<void> failing_task() {
  throw std::runtime_error("this task ends alone");
  co_return;
}

// Coroutine parameters live in the coroutine frame; a lambda's captures would not.
asio::awaitable<void> report_thread(std::promise<bool>* on_pool) {
  co_await answer_after_timer();
  on_pool->set_value(shell::on_task_thread());
}

TEST(TaskRunner, DetachedTasksRunOnThePoolAndFailuresStayInTheirTask) {
  std::promise<bool> on_pool;
  shell::start_detached_task(failing_task());
  shell::start_detached_task(report_thread(&on_pool));
  auto f = on_pool.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(shell::on_task_thread());
}

// A process that ends while tasks still run ends, and cleanly: the pool is done before the
// objects that its tasks use are destroyed, and a task that waits for the main thread does not
// hold up the end.
TEST(TaskRunner, TheProcessEndsCleanlyWhileATaskStillRuns) {
  for (const std::string arguments : {"", " waiting-for-main"}) {
    const int status = std::system((EXIT_WITH_TASKS_RUNNING + arguments).c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arguments << ": " << status;
  }
}

constexpr auto generous = std::chrono::seconds(30);

// Holds whoever waits at it until it opens, or until a generous limit has passed.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    opened.wait_for(lock, generous, [&] { return open; });
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
};

asio::awaitable<void> set_when_run(std::shared_ptr<std::promise<void>> ran) {
  ran->set_value();
  co_return;
}

// A slow disk holds the blocking pool's threads, never the task pool's.
TEST(BlockingPool, WorkThatHoldsItsThreadLeavesTheTaskPoolFree) {
  auto gate = std::make_shared<Gate>();
  const unsigned held = 2 * std::max(2u, std::thread::hardware_concurrency()) + 1;
  for (unsigned i = 0; i < held; ++i) shell::start_blocking([gate] { gate->wait(); });
  auto ran = std::make_shared<std::promise<void>>();
  auto task_ran = ran->get_future();
  shell::start_detached_task(set_when_run(ran));
  EXPECT_EQ(task_ran.wait_for(generous), std::future_status::ready);
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_FALSE(gate->open);
    EXPECT_GT(gate->waiting, 0);
  }
  gate->let_go();
}

TEST(BlockingPool, RunBlockingHandsBackTheResultOrTheFailureOnTheTasksOwnThread) {
  const auto caller = std::this_thread::get_id();
  auto task = []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    const bool ran_there = co_await shell::run_blocking([] { return shell::on_blocking_thread(); });
    seen.push_back(ran_there ? "ran on the blocking pool" : "ran elsewhere");
    seen.push_back(shell::on_blocking_thread() ? "resumed on the blocking pool" : "resumed here");
    try {
      co_await shell::run_blocking([] { throw std::runtime_error("the disk broke"); });
    } catch (const std::runtime_error& e) {
      seen.push_back(e.what());
    }
    co_return seen;
  };
  std::thread::id resumed_on;
  auto seen = shell::run_to_completion([&]() -> asio::awaitable<std::vector<std::string>> {
    auto s = co_await task();
    resumed_on = std::this_thread::get_id();
    co_return s;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"ran on the blocking pool", "resumed here", "the disk broke"}));
  EXPECT_EQ(resumed_on, caller);
}

asio::awaitable<void> hop(std::shared_ptr<std::promise<std::expected<bool, std::string>>> answer) {
  answer->set_value(co_await shell::call_on_main_async([] { return shell::on_main_thread(); }));
}

// Tasks waiting for the main thread hold no pool thread: a task started after many of them runs
// before the main thread answers any.
TEST(CallOnMainAsync, ATaskAwaitsTheMainThreadWithoutHoldingItsThread) {
  shell::reopen_main_queue();
  shell::mark_main_thread();
  const unsigned many = 2 * std::max(2u, std::thread::hardware_concurrency()) + 1;
  std::vector<std::future<std::expected<bool, std::string>>> answers;
  for (unsigned i = 0; i < many; ++i) {
    auto answer = std::make_shared<std::promise<std::expected<bool, std::string>>>();
    answers.push_back(answer->get_future());
    shell::start_detached_task(hop(answer));
  }
  auto ran = std::make_shared<std::promise<void>>();
  auto task_ran = ran->get_future();
  shell::start_detached_task(set_when_run(ran));
  EXPECT_EQ(task_ran.wait_for(generous), std::future_status::ready);
  for (auto& answer : answers) {
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell::run_main_queue();
    EXPECT_EQ(answer.get(), true);
  }
}

// A loop that only tells when it is woken: a message waits in the queue.
class WakeWatcher final : public shell::EventLoop {
 public:
  std::promise<void> woken;

 protected:
  void run_impl(std::function<void()>) override {}
  void quit_impl() override {}
  void wake_impl() override { woken.set_value(); }
};

TEST(CallOnMainAsync, AnswersThatTheLoopIsGoneWhenTheQueueDropsOrRefusesTheHop) {
  shell::reopen_main_queue();
  shell::run_main_queue();
  shell::mark_main_thread();
  for (const bool closed_first : {false, true}) {
    SCOPED_TRACE(closed_first ? "refused" : "dropped unrun");
    WakeWatcher loop;
    auto queued = loop.woken.get_future();
    shell::attach_main_queue(&loop);
    if (closed_first) shell::close_main_queue();
    auto answer = std::make_shared<std::promise<std::expected<bool, std::string>>>();
    auto answered = answer->get_future();
    shell::start_detached_task(hop(answer));
    if (!closed_first) {
      // Closed once the hop waits in the queue: the queue drops it unrun.
      ASSERT_EQ(queued.wait_for(generous), std::future_status::ready);
      shell::close_main_queue();
    }
    ASSERT_EQ(answered.wait_for(generous), std::future_status::ready);
    EXPECT_EQ(answered.get(), std::unexpected(std::string(shell::main_loop_gone)));
    shell::attach_main_queue(nullptr);
    shell::reopen_main_queue();
  }
}

}  // namespace
