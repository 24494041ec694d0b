#include "shell/core/lifetime/task_runner.hpp"

#include "shell/core/lifetime/fatal.hpp"
#include "shell/core/lifetime/main_queue.hpp"

#include <asio/error.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace shell {
namespace {

std::atomic<asio::thread_pool*> the_pool{nullptr};
std::atomic<asio::thread_pool*> the_blocking_pool{nullptr};
std::atomic<asio::thread_pool*> the_io_pool{nullptr};
pid_t pool_owner = 0;

// At exit: work still running on the pools must end before the static destructors run, or it
// uses what they have destroyed (asio's error categories, the main queue). The pool objects
// themselves stay, so that a late post is merely never run.
void stop_pools_at_exit() {
  // After a fork the pools' threads exist only in the parent.
  if (::getpid() != pool_owner) return;
  // The main thread runs no more messages: a worker waiting for one gets its answer of a closed
  // queue instead of holding up the join.
  close_main_queue();
  const auto pools = {the_pool.load(), the_blocking_pool.load(), the_io_pool.load()};
  for (auto* pool : pools)
    if (pool) pool->stop();
  for (auto* pool : pools)
    if (pool) pool->join();
}

// Every pool stops at the same exit handler, registered once, before any pool exists.
void prepare_pools() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Exit handlers run in the reverse order of their registration: these error categories must
    // exist before the handler is registered, so that they are destroyed after it has run.
    (void)asio::error::get_system_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    pool_owner = ::getpid();
    std::atexit(stop_pools_at_exit);
  });
}

asio::thread_pool* make_pool(std::atomic<asio::thread_pool*>& slot, unsigned threads) {
  prepare_pools();
  auto* made = new asio::thread_pool(threads);
  slot = made;
  return made;
}

}  // namespace

asio::thread_pool& task_pool() {
  static asio::thread_pool* pool = make_pool(the_pool, std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = make_pool(the_blocking_pool, std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

asio::thread_pool& io_pool() {
  static asio::thread_pool* pool = make_pool(the_io_pool, 1);
  return *pool;
}

bool on_blocking_thread() {
  auto* pool = the_blocking_pool.load();
  return pool && pool->get_executor().running_in_this_thread();
}

bool on_io_thread() {
  auto* pool = the_io_pool.load();
  return pool && pool->get_executor().running_in_this_thread();
}

bool on_task_thread() {
  for (auto* pool : {the_pool.load(), the_io_pool.load()})
    if (pool && pool->get_executor().running_in_this_thread()) return true;
  return on_blocking_thread();
}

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

void start_io_task(asio::awaitable<void> task) {
  asio::co_spawn(io_pool(), std::move(task), [](std::exception_ptr e) { report_task_failure(e); });
}

}  // namespace shell
