#include "shell/core/task_runner.hpp"

#include "shell/core/fatal.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace shell {
asio::thread_pool& task_pool() {
  // Leaked on purpose: detached tasks may still run while static destructors do.
  static asio::thread_pool* pool = [] {
    auto n = std::max(2u, std::thread::hardware_concurrency());
    return new asio::thread_pool(n);
  }();
  return *pool;
}

bool on_task_thread() { return task_pool().get_executor().running_in_this_thread(); }

void report_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const FatalStop& stop) {
    std::fprintf(stderr, "%s\n", stop.message.c_str());
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "task ended with an unknown failure\n");
  }
}

void start_detached_task(asio::awaitable<void> task) {
  asio::co_spawn(task_pool(), std::move(task), [](std::exception_ptr e) { report_task_failure(e); });
}

}  // namespace shell
