/*
 * Keeps the main thread's queue and the thread checks in file-level state. post_to_main appends
 * under queue_mutex and wakes the attached loop at most once until run_main_queue takes the batch.
 * close_main_queue refuses later posts and drops what is queued. The checks compare the caller
 * with the thread that mark_main_thread recorded. A blocking call on the main thread passes when
 * the loop has ended, when a BlockingAllowed lives on that thread, or when a recorder takes note
 * of it.
 */
#include "shell/core/lifetime/main_queue.hpp"

#include "shell/core/lifetime/event_loop.hpp"
#include "shell/core/lifetime/task_runner.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace shell {
namespace {

std::mutex queue_mutex;
std::deque<std::function<void()>> queue;
bool closed = false;
bool wake_pending = false;
EventLoop* loop = nullptr;
std::atomic<std::thread::id> main_thread_id{};
std::atomic<BlockingCallRecorder*> blocking_recorder{nullptr};
std::atomic<bool> loop_ended{false};
// Per thread and counted, so BlockingAllowed scopes on one thread nest and leave other threads
// checked.
thread_local int blocking_allowed = 0;

}  // namespace

void mark_main_thread() {
  main_thread_id = std::this_thread::get_id();
  // Reset so that a later loop in the same process checks blocking again.
  loop_ended = false;
}
void main_loop_ended() { loop_ended = true; }
bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void require_main_thread(const char* function) {
  // With no main thread marked yet, the id is the default one and every caller passes.
  if (main_thread_id.load() == std::thread::id{} || on_main_thread()) return;
  std::fprintf(stderr, "thread check: %s runs on the main thread only, and was called on another thread\n", function);
  std::fflush(stderr);
  std::abort();
}

void require_may_block(const char* function) {
  if (!on_main_thread() || loop_ended.load() || blocking_allowed > 0) return;
  if (auto* recorder = blocking_recorder.load()) return recorder->record(function);
  std::fprintf(stderr,
               "thread check: %s blocks, and was called on the main thread, which never waits "
               "(blocking work runs on the blocking pool)\n",
               function);
  std::fflush(stderr);
  std::abort();
}

BlockingAllowed::BlockingAllowed() { ++blocking_allowed; }
BlockingAllowed::~BlockingAllowed() { --blocking_allowed; }

BlockingCallRecorder::BlockingCallRecorder() {
  BlockingCallRecorder* none = nullptr;
  // Installs this recorder only when none is set; a second one aborts.
  if (!blocking_recorder.compare_exchange_strong(none, this)) {
    std::fprintf(stderr, "thread check: a second BlockingCallRecorder was made while one lives\n");
    std::abort();
  }
}

BlockingCallRecorder::~BlockingCallRecorder() { blocking_recorder = nullptr; }

void BlockingCallRecorder::record(const char* function) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back(function);
}

std::vector<std::string> BlockingCallRecorder::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(calls_, {});
}

void require_may_wait_for_main(const char* function) {
  if (!on_task_thread()) return;
  std::fprintf(stderr,
               "thread check: %s waits for the main thread, and was called on a thread of the task runner, "
               "which never waits for it (a task awaits call_on_main_async)\n",
               function);
  std::fflush(stderr);
  std::abort();
}

bool post_to_main(std::function<void()> fn) {
  std::lock_guard lock(queue_mutex);
  if (closed) return false;
  queue.push_back(std::move(fn));
  if (!wake_pending && loop) {
    // One wake runs everything queued until then, so order is kept across threads. Always a
    // wake, never a direct call: a post from the main thread is queued too.
    wake_pending = true;
    loop->wake();
  }
  return true;
}

void run_main_queue() {
  SHELL_MAIN_THREAD_ONLY();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex);
    batch.swap(queue);
    // Cleared with the swap under one lock, so a post made after it, even by a batch function
    // running below, queues and wakes the loop again.
    wake_pending = false;
  }
  for (auto& fn : batch) fn();
}

void attach_main_queue(EventLoop* l) {
  std::lock_guard lock(queue_mutex);
  loop = l;
  wake_pending = false;
  // Work posted before any loop was attached gets its wake now.
  if (loop && !queue.empty()) {
    wake_pending = true;
    loop->wake();
  }
}

void close_main_queue() {
  // Declared before the lock, so it is destroyed after the lock_guard.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(queue_mutex);
  closed = true;
  dropped.swap(queue);
  // `dropped` goes after the lock is given up: what a message holds may post again, or answer a
  // task that waits for it.
}

void reopen_main_queue() {
  std::lock_guard lock(queue_mutex);
  closed = false;
}

std::expected<void, std::string> run_on_main(std::function<void()> fn) {
  // Runs directly, ahead of anything still queued, rather than in post order.
  if (on_main_thread()) {
    fn();
    return {};
  }
  if (!post_to_main(std::move(fn))) return std::unexpected(std::string(main_loop_gone));
  return {};
}

}  // namespace shell
