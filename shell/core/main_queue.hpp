#pragma once
// The main thread's message queue: work posted from any thread runs on the main thread, inside
// the event loop, in the order it was posted.

#include <functional>

namespace shell {

// Records the calling thread as the main thread. Called once, early, by the event loop's owner.
void mark_main_thread();
bool on_main_thread();

// Queues fn for the main thread. Returns false, and drops fn, once the queue is closed.
bool post_to_main(std::function<void()> fn);

// Stops taking messages (the event loop has ended); queued messages that have not run are dropped.
void close_main_queue();
// Opens the queue again (tests that run several loops in one process).
void reopen_main_queue();

}  // namespace shell
