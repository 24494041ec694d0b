#pragma once
// The fatal stop: an unrecoverable failure that ends the work of its thread. Thrown, and caught
// only at thread, task and callback boundaries, which decide what ending means there (exit
// status 101 on the main thread before the event loop, only the task on a worker thread).
// Deliberately not derived from std::exception, so that no general catch swallows it, and
// never used for exhausted memory (a page call that finds none is refused: out_of_memory_text).

#include <string>
#include <utility>

namespace shell {

struct FatalStop {
  std::string message;
  explicit FatalStop(std::string m) : message(std::move(m)) {}
};

[[noreturn]] inline void fatal_stop(std::string message) { throw FatalStop(std::move(message)); }

}  // namespace shell
