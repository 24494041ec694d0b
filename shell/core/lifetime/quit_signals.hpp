#pragma once
// The system's requests to end the application: SIGTERM (logout, kill), SIGINT (Ctrl+C in a
// terminal) and SIGHUP (its terminal closed).

#include <expected>
#include <functional>
#include <string>

namespace shell {

// From now on each of these signals calls `on_quit` on a task-runner thread, as often as they
// come, instead of ending the process. No signal is blocked anywhere: the handler only wakes the
// task runner, and a program that the application starts gets each of them back at its default,
// as exec does for every caught signal. Call it once per process. Fails only when the system
// gives no means to watch (no descriptor left), with its reason; the signals then end the
// process as before.
std::expected<void, std::string> watch_quit_signals(std::function<void()> on_quit);

}  // namespace shell
