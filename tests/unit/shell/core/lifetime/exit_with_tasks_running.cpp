// Usage: exit_with_tasks_running [waiting-for-main]
// Returns from main while a detached task keeps working with asio on the shared pool, or, with
// the argument, while a task waits on its thread for the main thread. The process must end, with
// status 0 and, in the sanitizer builds, without a report: nothing that runs on the pool may
// outlive the objects it uses, however the end of the process is timed.
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/lifetime/task_runner.hpp"

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

std::atomic<long> rounds{0};
std::atomic<pid_t> last_thread{0};

// Reads from a socket that has nothing to read, over and over: every read makes and compares
// error codes of asio's categories. Between reads the task gives its thread back.
asio::awaitable<void> keep_reading() {
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket a(executor), b(executor);
  asio::local::connect_pair(a, b);
  a.non_blocking(true);
  char byte = 0;
  for (;;) {
    asio::error_code ec;
    a.read_some(asio::buffer(&byte, 1), ec);
    last_thread = ::gettid();
    ++rounds;
    if (ec != asio::error::would_block) co_return;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// Blocks its thread until the main thread has run a message, as a query of the windows does.
// Here the main thread never runs its queue.
asio::awaitable<void> wait_for_main() {
  auto answer = std::make_shared<std::promise<void>>();
  auto answered = answer->get_future();
  shell::post_to_main([answer = std::move(answer)] { answer->set_value(); });
  last_thread = ::gettid();
  ++rounds;
  try {
    answered.get();
  } catch (const std::future_error&) {
    // Dropped unanswered.
  }
  co_return;
}

bool thread_alive(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

// Made before every other object of this program, so destroyed after all of them: it holds the
// end of the process open until the task has run some more rounds, or the thread it last ran on
// has ended. Without it the process could end before the task ran again.
struct HeldOpen {
  ~HeldOpen() {
    const long seen = rounds;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rounds < seen + 1000 && thread_alive(last_thread) && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
  }
};
__attribute__((init_priority(101))) HeldOpen held_open;

}  // namespace

int main(int argc, char** argv) {
  const bool waiting_for_main = argc > 1 && std::string(argv[1]) == "waiting-for-main";
  shell::start_detached_task(waiting_for_main ? wait_for_main() : keep_reading());
  while (rounds == 0) std::this_thread::yield();
  return 0;
}
