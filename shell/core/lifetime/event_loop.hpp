#pragma once
// The native event loop of the main thread, as a platform backend runs it. Core code never calls
// it directly: it posts work with post_to_main (shell/core/lifetime/main_queue.hpp), which wakes the loop.

#include <functional>

namespace shell {

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Main thread: runs the loop until quit(). `started` is called once, on the main thread, as
  // the loop's first work (the launch notification).
  void run(std::function<void()> started) { run_impl(std::move(started)); }
  // Main thread: makes run() return.
  void quit() { quit_impl(); }
  // Any thread, never blocking: have the loop call run_main_queue() soon on the main thread.
  void wake() { wake_impl(); }

 protected:
  virtual void run_impl(std::function<void()> started) = 0;
  virtual void quit_impl() = 0;
  virtual void wake_impl() = 0;
};

}  // namespace shell
