#pragma once
// Cancellation of the work done for a resource or a document. The resource table gives each
// resource and each live document a signal that fires once, when the resource closes or the
// document goes; a task that works for them holds a Cancellation of those signals and stops
// when any fires:
//
//   auto cancel = shell::cancellation_of(call, a.rid.id);   // the calling document and the resource
//   shell::start_cancellable_task(cancel, read_lines(a.rid.object));
//
// A task started so is cancelled the asio way: what it awaits (a read of a pipe or a socket, a
// timer) ends at once with asio::error::operation_aborted, and so does every later co_await.
// Blocking work asks `cancelled()` between its steps, or closes what it waits on from an
// `on_cancel` callback.

#include "shell/core/lifetime/task_runner.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace shell {

// Fires once, from any thread; thread-safe.
class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Fires the signal: every callback runs once, on this thread, outside the signal's lock. Only
  // the first call does anything.
  void fire();
  bool fired() const;

  // Runs `fn` when the signal fires, or at once, on this thread, when it has fired already.
  // Returns the number that remove() takes; 0 when `fn` ran at once.
  std::uint64_t add(std::function<void()> fn);
  // Drops the callback `id`; a callback already running may still be running: let it hold what
  // it uses.
  void remove(std::uint64_t id);

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::uint64_t next_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

// What a task watches: cancelled when any of its signals fires. A default one never is.
class Cancellation {
 public:
  // Keeps callbacks registered while it lives; move-only.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class Cancellation;
    void release();
    std::vector<std::pair<std::weak_ptr<CancelSignal>, std::uint64_t>> entries_;
  };

  Cancellation() = default;
  explicit Cancellation(std::vector<std::shared_ptr<CancelSignal>> signals) : signals_(std::move(signals)) {}
  // A cancellation that has happened already.
  static Cancellation already();

  bool cancelled() const;
  // Runs `fn` once, when the first of the signals fires (at once, on this thread, when one has
  // fired already), as long as the subscription lives.
  [[nodiscard]] Subscription on_cancel(std::function<void()> fn) const;

 private:
  std::vector<std::shared_ptr<CancelSignal>> signals_;
};

// Starts `task` on a strand of the task pool; when `cancel` fires, the task is cancelled (see
// above). A task whose cancellation has already happened ends at its first co_await. Failures
// are reported as start_detached_task's.
void start_cancellable_task(Cancellation cancel, asio::awaitable<void> task);

}  // namespace shell
