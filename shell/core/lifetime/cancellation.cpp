#include "shell/core/lifetime/cancellation.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <system_error>

namespace shell {

void CancelSignal::fire() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    callbacks.swap(callbacks_);
  }
  for (auto& [id, fn] : callbacks) fn();
}

bool CancelSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

std::uint64_t CancelSignal::add(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      callbacks_.emplace_back(next_, std::move(fn));
      return next_++;
    }
  }
  fn();
  return 0;
}

void CancelSignal::remove(std::uint64_t id) {
  std::function<void()> dropped;  // goes after the lock is given up
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(callbacks_, id, &std::pair<std::uint64_t, std::function<void()>>::first);
  if (it == callbacks_.end()) return;
  dropped = std::move(it->second);
  callbacks_.erase(it);
}

Cancellation::Subscription& Cancellation::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    release();
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

Cancellation::Subscription::~Subscription() { release(); }

void Cancellation::Subscription::release() {
  for (auto& [weak, id] : entries_)
    if (auto signal = weak.lock(); signal && id) signal->remove(id);
  entries_.clear();
}

Cancellation Cancellation::already() {
  auto signal = std::make_shared<CancelSignal>();
  signal->fire();
  return Cancellation({std::move(signal)});
}

bool Cancellation::cancelled() const {
  return std::ranges::any_of(signals_, [](const auto& s) { return s->fired(); });
}

Cancellation::Subscription Cancellation::on_cancel(std::function<void()> fn) const {
  Subscription subscription;
  if (signals_.empty()) return subscription;
  // The first signal to fire runs `fn`; the others find it run.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  for (const auto& signal : signals_) {
    const auto id = signal->add([once, shared] {
      if (!once->exchange(true)) (*shared)();
    });
    subscription.entries_.emplace_back(signal, id);
    if (*once) break;
  }
  return subscription;
}

namespace {

// What a cancellable task shares with the callback that cancels it: its strand, on which both
// the task and every emission of its signal run.
struct CancellableTask {
  explicit CancellableTask(asio::strand<TaskExecutor> s) : strand(std::move(s)) {}
  asio::strand<TaskExecutor> strand;
  asio::cancellation_signal signal;
};

asio::awaitable<void> watch_and_run(std::shared_ptr<CancellableTask> state, Cancellation cancel,
                                    asio::awaitable<void> task) {
  // Subscribed on the strand, once the task's cancellation slot is in place: the emission is
  // posted to the strand, so it never meets the task running.
  auto subscription = cancel.on_cancel([weak = std::weak_ptr<CancellableTask>(state)] {
    auto s = weak.lock();
    if (!s) return;
    asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::terminal); });
  });
  co_await std::move(task);
}

}  // namespace

void start_cancellable_task(Cancellation cancel, asio::awaitable<void> task) {
  auto state = std::make_shared<CancellableTask>(asio::make_strand(task_executor()));
  auto slot = state->signal.slot();
  auto strand = state->strand;
  auto watched = cancel;
  asio::co_spawn(strand, watch_and_run(state, std::move(cancel), std::move(task)),
                 asio::bind_cancellation_slot(slot, [state, watched](std::exception_ptr e) {
                   // Ending because it was cancelled is no failure.
                   if (e && watched.cancelled()) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::system_error& error) {
                       if (error.code() == asio::error::operation_aborted) return;
                     } catch (...) {
                     }
                   }
                   report_task_failure(e);
                 }));
}

}  // namespace shell
