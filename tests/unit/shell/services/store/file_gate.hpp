#pragma once
// Holds the store's file work of one kind, on files of one name, until the test opens the gate:
// what answers meanwhile does not wait for that work. So that a fault fails a test rather than
// hangs it, the gate gives up holding after a generous limit.

#include "shell/services/store/store_internal.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

class FileGate {
 public:
  using Work = shell::store_detail::FileWork;
  static constexpr std::chrono::seconds limit{20};

  FileGate(Work held, std::string file_name) : held_(held), name_(std::move(file_name)) {}

  // The store's hook: called just before file work, on the thread that does it.
  void operator()(Work what, const std::string& path) {
    if (what != held_ || std::filesystem::path(path).filename() != name_) return;
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, limit, [&] { return open_; })) gave_up_ = true;
  }

  // Waits, within the limit, until the gate holds some work.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ > 0; });
  }
  // Work came and is held still: the gate was neither opened nor gave up.
  bool holding() const {
    std::lock_guard lock(mutex_);
    return arrived_ > 0 && !open_ && !gave_up_;
  }
  // How much work came to the gate.
  std::size_t arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const Work held_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
  bool open_ = false;
  bool gave_up_ = false;
};
