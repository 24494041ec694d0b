#pragma once
// The shared task runner: one multi-threaded executor for the whole process, made on first use.
// Tasks are C++20 coroutines (asio::awaitable); waiting for I/O, timers or child processes
// suspends the coroutine and never holds a worker thread.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace shell {

// The shared pool. Created on first use with one thread per core (at least two). When the
// process ends through exit() (returning from main), its threads are stopped and joined before
// static objects are destroyed: work that has not run by then never runs. The object itself
// is never destroyed.
asio::thread_pool& task_pool();
using TaskExecutor = asio::thread_pool::executor_type;
inline TaskExecutor task_executor() { return task_pool().get_executor(); }

// True on a thread of the shared pool.
bool on_task_thread();

// Starts a task that nobody waits for. An exception that leaves it ends only that task: its
// message goes to standard error.
void start_detached_task(asio::awaitable<void> task);

void report_task_failure(std::exception_ptr e);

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
