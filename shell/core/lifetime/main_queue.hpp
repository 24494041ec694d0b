#pragma once
// The main thread's message queue: work posted from any thread runs on the main thread, inside
// the event loop, in the order it was posted. This is the one place where work crosses from
// another thread to the main thread; the platform backend only wakes its loop for it.

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace shell {

class EventLoop;

// Records the calling thread as the main thread. Called once, early, by the event loop's owner.
void mark_main_thread();
bool on_main_thread();
// The event loop has ended: the exit work that follows (open stores saved, closings awaited) may
// block the main thread, which has no frames to draw any more.
void main_loop_ended();

// The thread checks: a call made on the wrong thread ends the process with a message that names
// the function, in debug and sanitizer builds; in release builds they cost nothing. Until a main
// thread is marked (tests that run parts of the shell alone) every thread passes.
#if !defined(NDEBUG) || defined(SHELL_THREAD_CHECKS)
inline constexpr bool thread_checks = true;
// At the top of a function that runs on the main thread only.
#define SHELL_MAIN_THREAD_ONLY() ::shell::require_main_thread(__PRETTY_FUNCTION__)
// At the top of a function that waits for the main thread: no pool thread may.
#define SHELL_MAY_WAIT_FOR_MAIN() ::shell::require_may_wait_for_main(__PRETTY_FUNCTION__)
// At the top of a function that blocks (reads or writes a file, decodes an image, loads a
// library, waits for a child): the main thread never may, or the window stops drawing.
#define SHELL_MAY_BLOCK() ::shell::require_may_block(__PRETTY_FUNCTION__)
#else
inline constexpr bool thread_checks = false;
#define SHELL_MAIN_THREAD_ONLY() static_cast<void>(0)
#define SHELL_MAY_WAIT_FOR_MAIN() static_cast<void>(0)
#define SHELL_MAY_BLOCK() static_cast<void>(0)
#endif
// What the checks call, in every build: abort with a message naming `function` when called on
// another thread than the main thread / on a thread of the task runner's pools / on the main
// thread.
void require_main_thread(const char* function);
void require_may_wait_for_main(const char* function);
void require_may_block(const char* function);

// While one lives, blocking calls on its thread pass the check: for the start-up routine, which
// reads what it needs before the first window shows and no frame waits for it.
class BlockingAllowed {
 public:
  BlockingAllowed();
  ~BlockingAllowed();
  BlockingAllowed(const BlockingAllowed&) = delete;
  BlockingAllowed& operator=(const BlockingAllowed&) = delete;
};

// Tests: while one lives, a blocking call on the main thread is recorded instead of ending the
// process, so that a test can try many commands and name each one that blocked. One at a time.
class BlockingCallRecorder {
 public:
  BlockingCallRecorder();
  ~BlockingCallRecorder();
  BlockingCallRecorder(const BlockingCallRecorder&) = delete;
  BlockingCallRecorder& operator=(const BlockingCallRecorder&) = delete;
  // The functions that blocked on the main thread since it was made (or last taken).
  std::vector<std::string> take();
  void record(const char* function);

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// State that only the main thread may touch (a service's windows with a dialog open, its tray
// icons): every use goes through * or ->, which check the thread where the checks hold.
template <class T>
class MainThreadOnly {
 public:
  MainThreadOnly() = default;
  explicit MainThreadOnly(T value) : value_(std::move(value)) {}
  T& operator*() {
    SHELL_MAIN_THREAD_ONLY();
    return value_;
  }
  const T& operator*() const {
    SHELL_MAIN_THREAD_ONLY();
    return value_;
  }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }

 private:
  T value_{};
};

// Queues fn for the main thread. Returns false, and drops fn, once the queue is closed.
bool post_to_main(std::function<void()> fn);

// Stops taking messages (the event loop has ended); queued messages that have not run are dropped.
void close_main_queue();
// Opens the queue again (tests that run several loops in one process).
void reopen_main_queue();

// The loop that a post wakes; null (the start, and tests without a loop): queued work waits
// until run_main_queue() is called.
void attach_main_queue(EventLoop* loop);
// Main thread: runs everything queued so far, in order. The event loop calls it when woken.
void run_main_queue();

// Why work for the main thread was not taken.
inline constexpr const char* main_loop_gone = "the event loop no longer takes messages";

// Runs `fn` on the main thread: at once when called there, else as a message in order. Fails
// only when the queue no longer takes messages.
std::expected<void, std::string> run_on_main(std::function<void()> fn);

// Runs `fn` on the main thread and hands back its result: at once when called there, else as a
// message, waiting for the answer. Fails when the queue does not take the message, or drops it
// unrun because the loop ended.
// A thread of the task runner never waits for the main thread (the check aborts): a task awaits
// call_on_main_async (shell/core/lifetime/task_runner.hpp).
template <class F, class R = std::invoke_result_t<F&>>
std::expected<R, std::string> call_on_main(F fn) {
  if (on_main_thread()) return fn();
  SHELL_MAY_WAIT_FOR_MAIN();
  auto promise = std::make_shared<std::promise<R>>();
  auto answer = promise->get_future();
  // Only the message holds the promise, so that a message dropped unrun breaks it.
  if (!post_to_main([promise = std::move(promise), fn = std::move(fn)]() mutable { promise->set_value(fn()); }))
    return std::unexpected(std::string(main_loop_gone));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(main_loop_gone));
  }
}

}  // namespace shell
