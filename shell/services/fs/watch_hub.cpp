#include "shell/services/fs/watch_hub.hpp"

#include "shell/core/lifetime/task_runner.hpp"

#include <asio/posix/stream_descriptor.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace shell::fs {

std::size_t system_watch_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::size_t limit = 0;
  if (!(in >> limit)) return 0;
  return limit;
}

std::string WatchRefusal::text() const {
  switch (kind) {
    case Kind::page_bound:
      return "a page may watch at most " + std::to_string(bound) + " files and folders at once";
    case Kind::system_limit:
      return "the system's limit on watched folders, " + std::to_string(bound) + ", is reached";
    case Kind::system: break;
  }
  return std::strerror(error);
}

struct WatchHub::Core {
  explicit Core(WatchHubOptions o) : options(std::move(o)) {
    if (!options.add_watch) options.add_watch = [](int fd, const char* path, std::uint32_t mask) {
      return ::inotify_add_watch(fd, path, mask);
    };
  }

  struct User {
    std::weak_ptr<WatchSink> sink;
    DocumentKey page;
    std::unordered_set<int> wds;
  };

  WatchHubOptions options;
  mutable std::mutex mutex;
  // Made with the first watch; the reader's, on the I/O thread, which alone waits on it.
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;
  int fd = -1;
  std::atomic<bool> stopping{false};
  std::unordered_map<UserId, User> users;
  std::unordered_map<int, std::vector<UserId>> marks;  // users by watch descriptor
  std::map<DocumentKey, std::size_t> per_page;
  UserId next_user = 1;

  // Under the lock: `user` lets go of `wd`, which leaves the system with its last user.
  void drop(User& user, UserId id, int wd) {
    if (!user.wds.erase(wd)) return;
    uncount(user.page);
    auto m = marks.find(wd);
    if (m == marks.end()) return;
    std::erase(m->second, id);
    if (m->second.empty()) {
      ::inotify_rm_watch(fd, wd);
      marks.erase(m);
    }
  }

  void uncount(const DocumentKey& page) {
    auto p = per_page.find(page);
    if (p != per_page.end() && --p->second == 0) per_page.erase(p);
  }

  // Reads what has come and hands each user its events.
  void read_and_dispatch() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::vector<WatchEvent> events;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        events.push_back({e->wd, e->mask, e->cookie, e->len > 0 ? std::string(e->name) : std::string()});
      }
      dispatch(events);
    }
  }

  void dispatch(const std::vector<WatchEvent>& events) {
    std::vector<std::pair<std::weak_ptr<WatchSink>, std::vector<WatchEvent>>> batches;
    {
      std::lock_guard lock(mutex);
      std::unordered_map<UserId, std::size_t> batch_of;
      auto add_to = [&](UserId id, const User& user, const WatchEvent& e) {
        auto [b, made] = batch_of.try_emplace(id, batches.size());
        if (made) batches.emplace_back(user.sink, std::vector<WatchEvent>{});
        batches[b->second].second.push_back(e);
      };
      for (const auto& e : events) {
        // The system's queue overflowed: it names no watch, and what it lost may have been any
        // user's, so every user is told.
        if (e.mask & IN_Q_OVERFLOW) {
          for (const auto& [id, user] : users) add_to(id, user, e);
          continue;
        }
        auto m = marks.find(e.wd);
        if (m == marks.end()) continue;
        const std::vector<UserId> holders = m->second;
        for (UserId id : holders) {
          auto u = users.find(id);
          if (u == users.end()) continue;
          add_to(id, u->second, e);
          // The system has dropped the watch (its object went, or its file system).
          if (e.mask & IN_IGNORED) {
            if (u->second.wds.erase(e.wd)) uncount(u->second.page);
          }
        }
        if (e.mask & IN_IGNORED) marks.erase(e.wd);
      }
    }
    for (auto& [sink, batch] : batches)
      if (auto s = sink.lock()) s->take(std::move(batch));
  }
};

namespace {

asio::awaitable<void> read_events(std::shared_ptr<WatchHub::Core> core) {
  // The hub sets `stopping` before it cancels the wait on this thread: a wait begun after that
  // cancel would never end, so each one looks first.
  while (!core->stopping) {
    try {
      co_await core->descriptor->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    } catch (const std::system_error&) {
      co_return;  // cancelled: the hub goes
    }
    // A failure loses what was read, never the reader.
    try {
      core->read_and_dispatch();
    } catch (...) {
      report_task_failure(std::current_exception());
    }
  }
}

}  // namespace

WatchHub::WatchHub(WatchHubOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

WatchHub::~WatchHub() {
  std::lock_guard lock(core_->mutex);
  if (!core_->descriptor) return;
  core_->stopping = true;
  // The reader ends, and with it its hold on the core and the descriptor.
  asio::post(io_pool(), [core = core_] { core->descriptor->cancel(); });
}

WatchHub::UserId WatchHub::join(std::weak_ptr<WatchSink> sink, DocumentKey page) {
  std::lock_guard lock(core_->mutex);
  const UserId id = core_->next_user++;
  core_->users.emplace(id, Core::User{std::move(sink), std::move(page), {}});
  return id;
}

std::expected<WatchHub::Added, WatchRefusal> WatchHub::add(UserId user, int fd, std::uint32_t mask) {
  Core& c = *core_;
  // Held while the system adds the watch: the reader must know the new descriptor before it
  // hands on an event of it.
  std::lock_guard lock(c.mutex);
  auto u = c.users.find(user);
  if (u == c.users.end()) return std::unexpected(WatchRefusal{WatchRefusal::Kind::system, ECANCELED});
  auto counted = c.per_page.find(u->second.page);
  if (counted != c.per_page.end() && counted->second >= c.options.per_page)
    return std::unexpected(WatchRefusal{WatchRefusal::Kind::page_bound, 0, c.options.per_page});
  if (c.fd < 0) {
    const int made = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (made < 0) return std::unexpected(WatchRefusal{WatchRefusal::Kind::system, errno});
    c.descriptor = std::make_unique<asio::posix::stream_descriptor>(io_pool(), made);
    c.fd = made;
    start_io_task(read_events(core_));
  }
  // The descriptor's own entry in /proc leads to what it has open, whatever its path names now.
  const std::string opened = "/proc/self/fd/" + std::to_string(fd);
  const int wd = c.options.add_watch(c.fd, opened.c_str(), mask);
  if (wd < 0) {
    const int err = errno;
    if (err == ENOSPC) return std::unexpected(WatchRefusal{WatchRefusal::Kind::system_limit, err, system_watch_limit()});
    return std::unexpected(WatchRefusal{WatchRefusal::Kind::system, err});
  }
  auto& holders = c.marks[wd];
  if (std::find(holders.begin(), holders.end(), user) != holders.end()) return Added{wd, false};
  holders.push_back(user);
  u->second.wds.insert(wd);
  ++c.per_page[u->second.page];
  return Added{wd, true};
}

void WatchHub::remove(UserId user, int wd) {
  std::lock_guard lock(core_->mutex);
  auto u = core_->users.find(user);
  if (u != core_->users.end()) core_->drop(u->second, user, wd);
}

void WatchHub::leave(UserId user) {
  std::lock_guard lock(core_->mutex);
  auto u = core_->users.find(user);
  if (u == core_->users.end()) return;
  const std::vector<int> wds(u->second.wds.begin(), u->second.wds.end());
  for (int wd : wds) core_->drop(u->second, user, wd);
  core_->users.erase(u);
}

std::size_t WatchHub::watched_by(const DocumentKey& page) const {
  std::lock_guard lock(core_->mutex);
  auto p = core_->per_page.find(page);
  return p == core_->per_page.end() ? 0 : p->second;
}

std::size_t WatchHub::descriptors() const {
  std::lock_guard lock(core_->mutex);
  return core_->marks.size();
}

std::size_t WatchHub::users() const {
  std::lock_guard lock(core_->mutex);
  return core_->users.size();
}

int WatchHub::native_handle() const {
  std::lock_guard lock(core_->mutex);
  return core_->fd;
}

WatchHub& watch_hub() {
  static WatchHub* hub = new WatchHub();
  return *hub;
}

}  // namespace shell::fs
