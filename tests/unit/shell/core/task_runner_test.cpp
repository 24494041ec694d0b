#include "shell/core/task_runner.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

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

}  // namespace
