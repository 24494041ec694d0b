#pragma once
// A store timer whose time moves only when the test moves it. Calls that come due run on the
// thread that moves the time, in the order of their times.

#include "shell/services/store/store.hpp"

#include <algorithm>
#include <map>
#include <mutex>

class ManualStoreTimer final : public shell::StoreTimer {
 public:
  Clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void call_at(Clock::time_point when, std::function<void()> due) override {
    std::lock_guard lock(mutex_);
    waiting_.emplace(when, std::move(due));
  }

  // Moves the time on by `by`, running every call whose time comes on the way.
  void advance(Clock::duration by) {
    std::unique_lock lock(mutex_);
    const auto until = now_ + by;
    for (auto next = waiting_.begin(); next != waiting_.end() && next->first <= until; next = waiting_.begin()) {
      now_ = std::max(now_, next->first);
      auto due = std::move(next->second);
      waiting_.erase(next);
      lock.unlock();  // the call may ask for another one
      due();
      lock.lock();
    }
    now_ = until;
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

  // Drops the calls not yet due. They hold the stores that wait, and the stores hold this timer.
  void forget_waiting() {
    decltype(waiting_) dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(waiting_);
  }

 private:
  mutable std::mutex mutex_;
  Clock::time_point now_;
  std::multimap<Clock::time_point, std::function<void()>> waiting_;
};
