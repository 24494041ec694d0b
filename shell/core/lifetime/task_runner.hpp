#pragma once
// The task runner: thread pools for the whole process, each made on first use.
//
// - The task pool runs tasks, C++20 coroutines (asio::awaitable) that wait for the network,
//   timers, child processes or other tasks: waiting suspends the coroutine and never holds a
//   worker thread.
// - The blocking pool runs work that holds its thread while it waits: files, a child's end
//   asked for synchronously, D-Bus round trips. It is a pool of its own so that a slow disk
//   never keeps the task pool from the network.
// - The I/O thread, a pool of one, runs work made of many short steps that wait for
//   descriptors or timers: the page fetch service's requests (curl's socket events, the wait
//   for a head), the page-service rows that are coroutines (RunsOn::io_thread; they await the
//   blocking pool for what holds a thread), run_command's child (its spawn, its pipes, its
//   end), the quit signals, the single-instance listener, the stores' save timers and the reader
//   of the file-system watches' inotify instance. Its steps then follow one another on one
//   thread, instead of each waking whichever pool thread is idle: for a short request or
//   command, those wake-ups cost more than the work. What runs from launch on runs here, so
//   that the task pool's threads start only when a task comes.
//
// No thread of any pool waits for the main thread: a task that needs an answer from it
// awaits call_on_main_async (window queries among them) instead of call_on_main.

#include "shell/core/lifetime/main_queue.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace shell {

// The task pool. Created on first use with one thread per core (at least two). When the
// process ends through exit() (returning from main), the threads of both pools are stopped and
// joined before static objects are destroyed: work that has not run by then never runs. The
// pool objects themselves are never destroyed.
asio::thread_pool& task_pool();
using TaskExecutor = asio::thread_pool::executor_type;
inline TaskExecutor task_executor() { return task_pool().get_executor(); }

// The blocking pool: created on first use, with at least four threads.
asio::thread_pool& blocking_pool();

// The I/O thread: one thread, created on first use. Nothing that holds it may run there.
asio::thread_pool& io_pool();

// True on a thread of any pool: work that runs as a task of the task runner.
bool on_task_thread();
// True on a thread of the blocking pool.
bool on_blocking_thread();
// True on the I/O thread.
bool on_io_thread();

// Starts a task that nobody waits for. An exception that leaves it ends only that task: its
// message goes to standard error.
void start_detached_task(asio::awaitable<void> task);
// The same, on the I/O thread.
void start_io_task(asio::awaitable<void> task);

void report_task_failure(std::exception_ptr e);

// Runs `work` on the blocking pool; nobody waits for it. An exception that leaves it is
// reported as a task's. Work that never runs (the process ends first) is destroyed unrun.
template <class F>
void start_blocking(F work) {
  asio::post(blocking_pool(), [work = std::move(work)]() mutable {
    try {
      work();
    } catch (...) {
      report_task_failure(std::current_exception());
    }
  });
}

namespace task_detail {

// Completes an awaiting coroutine's handler on its own executor, holding that executor's work
// (a run_to_completion loop must not end) until the completion is posted: until the post has
// returned, so that the loop cannot end, and go, while the post still wakes it.
template <class Handler>
class Resumer {
 public:
  explicit Resumer(Handler handler)
      : work_(asio::make_work_guard(asio::get_associated_executor(handler))), handler_(std::move(handler)) {}
  template <class... Args>
  void operator()(Args&&... args) {
    asio::post(work_.get_executor(), [handler = std::move(handler_), ... args = std::forward<Args>(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

}  // namespace task_detail

// From a task: runs `fn` on the blocking pool and resumes the task with its result, or with its
// exception, on the task's own executor. The task's thread is not held meanwhile.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(F fn) {
  using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // Named, and `fn` taken by reference from this frame, which outlives the wait: g++ 12
  // mishandles class objects made inside a co_await expression.
  auto initiation = [&fn](auto handler) {
    asio::post(blocking_pool(), [resume = task_detail::Resumer(std::move(handler)), fn = std::move(fn)]() mutable {
      std::optional<Result> result;
      std::exception_ptr failure;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result.emplace();
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      resume(failure, std::move(result));
    });
  };
  [[maybe_unused]] std::optional<Result> outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Result>)>(
          initiation, asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

namespace task_detail {

// One hop to the main thread: whoever drops it unrun (a closed queue) answers the task that
// the loop is gone.
template <class Handler, class F, class R>
struct MainHop {
  MainHop(Handler handler, F f) : resume(std::move(handler)), fn(std::move(f)) {}
  ~MainHop() {
    if (!done) resume(std::expected<R, std::string>(std::unexpect, main_loop_gone));
  }
  void run() {
    done = true;
    resume(std::expected<R, std::string>(fn()));
  }
  Resumer<Handler> resume;
  F fn;
  bool done = false;
};

}  // namespace task_detail

// From a task: runs `fn` on the main thread and resumes the task with its result; at once when
// called on the main thread. Fails, as call_on_main does, when the main thread's queue does not
// take the message or drops it unrun. The task's thread is not held meanwhile.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, std::string>> call_on_main_async(F fn) {
  if (on_main_thread()) co_return fn();
  // As in run_blocking: nothing of class type is made inside the co_await expression.
  auto initiation = [&fn](auto handler) {
    using Hop = task_detail::MainHop<decltype(handler), F, R>;
    auto hop = std::make_shared<Hop>(std::move(handler), std::move(fn));
    // Only the message holds the hop, so that a message dropped unrun answers the task.
    (void)post_to_main([hop = std::move(hop)] { hop->run(); });
  };
  std::expected<R, std::string> answer =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::expected<R, std::string>)>(
          initiation, asio::use_awaitable);
  co_return answer;
}

// Drives a task to completion on the calling thread and returns its result. Work that the task
// awaits elsewhere resumes it on the calling thread, so code between waiting points runs here.
template <class T>
T run_to_completion(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) failure = e; else result.emplace(std::move(value));
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_to_completion(asio::awaitable<void> task) {
  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace shell
