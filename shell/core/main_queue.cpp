#include "shell/core/main_queue.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace shell {
namespace {

std::mutex queue_mutex;
std::deque<std::function<void()>> queue;
bool closed = false;
bool wake_pending = false;
std::atomic<std::thread::id> main_thread_id{};

gboolean drain(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex);
    batch.swap(queue);
    wake_pending = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }
bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

bool post_to_main(std::function<void()> fn) {
  std::lock_guard lock(queue_mutex);
  if (closed) return false;
  queue.push_back(std::move(fn));
  if (!wake_pending) {
    wake_pending = true;
    // One source drains everything queued so far, so order is kept across threads. Always a
    // source, never a direct call: a post from the main thread is queued too.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, nullptr, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  return true;
}

void close_main_queue() {
  std::lock_guard lock(queue_mutex);
  closed = true;
  queue.clear();
}

void reopen_main_queue() {
  std::lock_guard lock(queue_mutex);
  closed = false;
}

}  // namespace shell
