#include "shell/core/task_runner.hpp"

#include "shell/core/fatal.hpp"
#include "shell/core/main_queue.hpp"

#include <asio/error.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace shell {
namespace {

asio::thread_pool* the_pool = nullptr;
pid_t pool_owner = 0;

// At exit: work still running on the pool must end before the static destructors run, or it
// uses what they have destroyed (asio's error categories, the main queue). The pool object
// itself stays, so that a late post is merely never run.
void stop_pool_at_exit() {
  // After a fork the pool's threads exist only in the parent.
  if (::getpid() != pool_owner) return;
  // The main thread runs no more messages: a worker waiting for one gets its answer of a closed
  // queue instead of holding up the join.
  close_main_queue();
  the_pool->stop();
  the_pool->join();
}

}  // namespace

asio::thread_pool& task_pool() {
  static asio::thread_pool* pool = [] {
    // Exit handlers run in the reverse order of their registration: these error categories must
    // exist before the handler is registered, so that they are destroyed after it has run.
    (void)asio::error::get_system_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    the_pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
    pool_owner = ::getpid();
    std::atexit(stop_pool_at_exit);
    return the_pool;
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
