#pragma once
// Counts the saves of one store file from outside: every save ends by renaming a finished
// temporary file onto the file's name, which inotify reports as IN_MOVED_TO.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

class SaveCounter {
 public:
  using Clock = std::chrono::steady_clock;

  // `folder` must exist.
  SaveCounter(const std::string& folder, std::string file_name)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(file_name)) {
    inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
  }
  ~SaveCounter() { ::close(fd_); }
  SaveCounter(const SaveCounter&) = delete;
  SaveCounter& operator=(const SaveCounter&) = delete;

  // The saves finished so far: inotify reports a rename before the rename returns.
  std::size_t seen() {
    drain();
    return saves_;
  }
  // Reads the saves that come until `deadline`; returns the saves seen.
  std::size_t poll_until(Clock::time_point deadline) {
    for (;;) {
      drain();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return saves_;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }
  // Waits until `n` saves have been seen or `limit` has passed; returns the saves seen.
  std::size_t wait_for(std::size_t n, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (seen() < n && Clock::now() < deadline) poll_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(5)));
    return saves_;
  }

 private:
  void drain() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len && name_ == event->name) ++saves_;
        p += sizeof(inotify_event) + event->len;
      }
    }
  }

  int fd_;
  std::string name_;
  std::size_t saves_ = 0;
};
