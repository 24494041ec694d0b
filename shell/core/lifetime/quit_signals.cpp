#include "shell/core/lifetime/quit_signals.hpp"

#include "shell/core/lifetime/task_runner.hpp"

#include <asio/signal_set.hpp>

#include <csignal>
#include <memory>
#include <system_error>

namespace shell {
namespace {

void await_next(asio::signal_set& signals, std::shared_ptr<std::function<void()>> on_quit) {
  signals.async_wait([&signals, on_quit](const asio::error_code& error, int) {
    if (error) return;
    (*on_quit)();
    await_next(signals, on_quit);
  });
}

}  // namespace

std::expected<void, std::string> watch_quit_signals(std::function<void()> on_quit) {
  // Lives as long as the process: its handler stays installed to the end.
  asio::signal_set* signals = nullptr;
  try {
    // On the I/O thread, where a signal costs next to nothing: the task pool's threads start
    // only when a task comes.
    signals = new asio::signal_set(io_pool().get_executor(), SIGTERM, SIGINT, SIGHUP);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The handler lands on whichever thread does not block the signal, the main thread among them:
  // a system call there that it interrupts is resumed, as if nothing had come, rather than
  // failing with EINTR.
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action {};
    if (::sigaction(number, nullptr, &action) == 0) {
      action.sa_flags |= SA_RESTART;
      ::sigaction(number, &action, nullptr);
    }
  }
  await_next(*signals, std::make_shared<std::function<void()>>(std::move(on_quit)));
  return {};
}

}  // namespace shell
