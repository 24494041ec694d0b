#pragma once
// The fatal stop: an unrecoverable failure that ends the work of its thread. Thrown, and caught
// only at thread, task and callback boundaries, which decide what ending means there (exit
// status 101 on the main thread before the event loop, only the task on a worker thread).
// Deliberately not derived from std::exception, so that no general catch swallows it, and
// never used for exhausted memory (std::bad_alloc is not caught anywhere).

#include <string>
#include <utility>

namespace shell {

struct FatalStop {
  std::string message;
  explicit FatalStop(std::string m) : message(std::move(m)) {}
};

[[noreturn]] inline void fatal_stop(std::string message) { throw FatalStop(std::move(message)); }

}  // namespace shell
