#include "shell/services/fs/watcher.hpp"

#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/lifetime/task_runner.hpp"
#include "shell/services/common/own_temporaries.hpp"

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

namespace shell::fs {

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::create: return "create";
    case ChangeKind::modify: return "modify";
    case ChangeKind::remove: return "remove";
    case ChangeKind::rename: return "rename";
    case ChangeKind::rescan: return "rescan";
  }
  return "modify";
}

std::size_t merge_change(std::vector<Change>& pending, Change change) {
  if (change.kind != ChangeKind::rename) {
    for (auto& p : pending) {
      if (p.kind != change.kind) continue;
      std::size_t added = 0;
      for (auto& path : change.paths) {
        if (std::find(p.paths.begin(), p.paths.end(), path) != p.paths.end()) continue;
        p.paths.push_back(std::move(path));
        ++added;
      }
      return added;
    }
  }
  const std::size_t added = change.paths.size();
  pending.push_back(std::move(change));
  return added;
}

namespace {

// Files and folders alike: a file never sees the events of entries, and one mask for both keeps
// a watch descriptor that several watchers share the same for all of them.
constexpr std::uint32_t event_mask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// A folder that went, or was swapped for something else, while it was being reached.
bool gone(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

class SteadyWatchTimer final : public WatchTimer {
 public:
  void call_after(std::chrono::milliseconds delay, std::function<void()> due) override {
    std::lock_guard lock(mutex_);
    timer_.expires_after(delay);
    timer_.async_wait([due = std::move(due)](std::error_code ec) {
      if (!ec) due();
    });
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    timer_.cancel();
  }

 private:
  std::mutex mutex_;  // the timer is called from the watcher's strand and from close()
  asio::steady_timer timer_{blocking_pool()};
};

}  // namespace

struct Watcher::State final : WatchSink, std::enable_shared_from_this<State> {
  struct Watched {
    std::string path;
    std::string real;
    bool root = false;
    bool file = false;  // a root that is a file
  };

  State(WatchHub& h, WatchOptions o, WatchAllowed a)
      : hub(h),
        options(with_timer(std::move(o))),
        allowed(std::move(a)),
        strand(asio::make_strand(blocking_pool().get_executor())) {}

  static WatchOptions with_timer(WatchOptions o) {
    if (!o.timer) o.timer = std::make_shared<SteadyWatchTimer>();
    return o;
  }

  WatchHub& hub;
  WatchHub::UserId user = 0;
  const WatchOptions options;
  const WatchAllowed allowed;
  asio::strand<asio::thread_pool::executor_type> strand;

  // Before start() the caller's, then the strand's.
  std::unordered_map<int, Watched> watched;  // by watch descriptor
  std::vector<std::string> roots;            // the paths given, in order

  mutable std::mutex mutex;  // guards what follows
  std::vector<WatchEvent> queue;  // taken from the hub, not yet turned into changes
  bool draining = false;          // a drain is posted or runs
  bool started = false;
  bool closed = false;
  ChangeDelivery deliver;
  std::vector<Change> pending;  // merged, waiting for the delay to pass
  std::size_t pending_paths = 0;
  bool timer_armed = false;

  // Watches the folder or file and, with `recursive`, the folders in it, walking with a list of
  // its own, not the call stack. The root comes open; a folder inside is opened by its path and
  // watched only when that path is where it really is and is allowed. With `found`, what is in a
  // folder already is reported as made: it came before the watch did. Fails at a bound or limit,
  // and for the system's reason where the root or, with `strict`, any folder cannot be watched.
  std::expected<void, std::string> watch_tree(const std::string& path, const std::string& real, UniqueFd root_fd,
                                              bool root, bool strict, std::vector<Change>* found) {
    struct Item {
      std::string path;
      std::string real;
    };
    std::vector<Item> todo{{path, real}};
    bool first = true;
    while (!todo.empty()) {
      Item item = std::move(todo.back());
      todo.pop_back();
      const bool is_root = root && first;
      UniqueFd fd = first && root_fd ? std::move(root_fd)
                                     : UniqueFd(::open(item.real.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      first = false;
      if (!fd) {
        const int err = errno;
        if (!strict || gone(err)) continue;
        return std::unexpected(failure(item.path, err));
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return std::unexpected(failure(item.path, errno));
      // A link where the checked object was: it was swapped in after the check.
      if (S_ISLNK(st.st_mode)) return std::unexpected(failure(item.path, ELOOP));
      const bool folder = S_ISDIR(st.st_mode);
      if (!is_root) {
        auto actual = real_path_of(fd.get());
        if (!actual || *actual != item.real || !allowed || !allowed(*actual)) continue;
      }
      auto added = hub.add(user, fd.get(), folder ? event_mask | IN_ONLYDIR : event_mask);
      if (!added) {
        const auto& refusal = added.error();
        if (refusal.kind != WatchRefusal::Kind::system) return std::unexpected(failure_text(path, refusal));
        if (!strict && !is_root) continue;
        return std::unexpected(failure_text(item.path, refusal));
      }
      if (!added->fresh) continue;  // watched already, with what is in it
      watched[added->wd] = Watched{item.path, item.real, is_root, is_root && !folder};
      if (is_root) roots.push_back(item.path);
      if (!folder) continue;
      // Listed through the descriptor that was watched: what is listed is what was checked.
      const int listing = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (listing < 0) continue;
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), &::closedir);
      if (!dir) {
        ::close(listing);
        continue;
      }
      std::vector<Item> inside;
      while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (found) found->push_back({ChangeKind::create, {joined(item.path, name)}});
        if (options.recursive && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN))
          inside.push_back({joined(item.path, name), joined(item.real, name)});
      }
      dir.reset();
      // In listing order, first on top.
      todo.insert(todo.end(), std::make_move_iterator(inside.rbegin()), std::make_move_iterator(inside.rend()));
    }
    return {};
  }

  std::string failure_text(const std::string& path, const WatchRefusal& refusal) const {
    return quoted_path(path) + ": " + refusal.text();
  }

  // A folder found inside a watched one: watched, as far as the bounds let it, when it is one.
  void watch_found(const std::string& path, const std::string& real, std::vector<Change>* found) {
    (void)watch_tree(path, real, UniqueFd(), false, false, found);
  }

  // A watched file that went because the service wrote a new one in its place: the new one is
  // watched under the same path, reached and checked as a folder found inside a watch is, and
  // only when it is the very file that the service placed there. False when it is not that, or
  // cannot be watched: then the file went.
  bool follow_rewrite(const Watched& where) {
    const auto placed = own_temporaries().placed_onto(where.real);
    if (!placed) return false;
    UniqueFd fd(::open(where.real.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (FileIdentity{st.st_dev, st.st_ino} != *placed) return false;
    auto actual = real_path_of(fd.get());
    if (!actual || *actual != where.real || !allowed || !allowed(*actual)) return false;
    auto added = hub.add(user, fd.get(), event_mask);
    if (!added) return false;
    if (added->fresh) watched[added->wd] = where;
    return true;
  }

  // Rewrites the paths of the watches under a folder that moved from `from` to `to`.
  void moved(const std::string& from_path, const std::string& from_real, const std::string& to_path,
             const std::string& to_real) {
    for (auto& [wd, w] : watched) {
      if (w.root) continue;
      if (w.path == from_path || w.path.starts_with(from_path + "/")) w.path = to_path + w.path.substr(from_path.size());
      if (w.real == from_real || w.real.starts_with(from_real + "/")) w.real = to_real + w.real.substr(from_real.size());
    }
  }

  // Stops watching a folder that left the watched ones, and the folders in it.
  void forget(const std::string& path) {
    for (auto it = watched.begin(); it != watched.end();) {
      if (!it->second.root && (it->second.path == path || it->second.path.starts_with(path + "/"))) {
        hub.remove(user, it->first);
        it = watched.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The changes that the events make, in their order.
  std::vector<Change> changes_of(const std::vector<WatchEvent>& events) {
    std::vector<Change> out;
    struct MovedOut {
      std::uint32_t cookie;
      std::string path;
      std::string real;
      bool folder;
      std::optional<OwnTemporary> own;  // one of the service's temporary files
    };
    std::optional<MovedOut> moved_out;
    auto flush_moved_out = [&] {
      if (!moved_out) return;
      if (moved_out->folder) forget(moved_out->path);
      if (!moved_out->own) out.push_back({ChangeKind::remove, {moved_out->path}});
      moved_out.reset();
    };
    for (const auto& e : events) {
      if (e.mask & IN_Q_OVERFLOW) {
        // What came meanwhile is lost: the page reads its paths again.
        flush_moved_out();
        out.push_back({ChangeKind::rescan, roots});
        continue;
      }
      auto w = watched.find(e.wd);
      if (w == watched.end()) continue;
      if (e.mask & IN_IGNORED) {
        // The hub has let go of it already.
        watched.erase(w);
        continue;
      }
      const Watched where = w->second;
      const bool named = !e.name.empty();
      const std::string path = named ? joined(where.path, e.name) : where.path;
      const std::string real = named ? joined(where.real, e.name) : where.real;
      const bool folder = e.mask & IN_ISDIR;
      // The service's own temporary file: made, written and removed unseen; renamed onto its
      // file, the change of that file.
      const auto own = !folder && named && looks_temporary(e.name) ? own_temporaries().find(real) : std::nullopt;
      if (own && !(e.mask & IN_MOVED_FROM)) continue;
      if (!(e.mask & IN_MOVED_TO)) flush_moved_out();
      if (e.mask & IN_CREATE) {
        out.push_back({ChangeKind::create, {path}});
        if (folder && options.recursive) watch_found(path, real, &out);
      } else if (e.mask & IN_MODIFY) {
        out.push_back({ChangeKind::modify, {path}});
      } else if (e.mask & IN_DELETE) {
        out.push_back({ChangeKind::remove, {path}});
      } else if (e.mask & IN_MOVED_FROM) {
        moved_out = MovedOut{e.cookie, path, real, folder, own};
      } else if (e.mask & IN_MOVED_TO) {
        if (moved_out && moved_out->cookie == e.cookie && moved_out->own) {
          out.push_back({moved_out->own->replaced ? ChangeKind::modify : ChangeKind::create, {path}});
          moved_out.reset();
        } else if (moved_out && moved_out->cookie == e.cookie) {
          if (folder) moved(moved_out->path, moved_out->real, path, real);
          out.push_back({ChangeKind::rename, {moved_out->path, path}});
          moved_out.reset();
        } else {
          flush_moved_out();
          out.push_back({ChangeKind::create, {path}});
          if (folder && options.recursive) watch_found(path, real, &out);
        }
      } else if ((e.mask & IN_DELETE_SELF) && where.file && follow_rewrite(where)) {
        out.push_back({ChangeKind::modify, {path}});
      } else if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && where.root) {
        // A folder inside is reported by its parent; only a root's own end is news.
        out.push_back({e.mask & IN_DELETE_SELF ? ChangeKind::remove : ChangeKind::rename, {path}});
      }
    }
    flush_moved_out();
    return out;
  }

  void take(std::vector<WatchEvent> events) override {
    std::lock_guard lock(mutex);
    if (closed) return;
    for (auto& e : events) {
      // The end of a watch is kept whatever else is dropped: it says which descriptor is gone.
      if (queue.size() < options.events_waiting || (e.mask & IN_IGNORED)) {
        queue.push_back(std::move(e));
      } else if (queue.empty() || !(queue.back().mask & IN_Q_OVERFLOW)) {
        // Dropped, as the system drops what overflows its queue, and told the same way.
        queue.push_back(WatchEvent{-1, IN_Q_OVERFLOW, 0, {}});
      }
    }
    drain_later();
  }

  // Under the lock.
  void drain_later() {
    if (!started || draining || queue.empty()) return;
    draining = true;
    asio::post(strand, [s = shared_from_this()] { s->drain(); });
  }

  // On the strand: turns what has come into changes, then lets the pool's other work go first
  // before it takes what came meanwhile.
  void drain() {
    std::vector<WatchEvent> events;
    {
      std::lock_guard lock(mutex);
      draining = false;
      if (closed) return;
      events.swap(queue);
    }
    try {
      hand_on(changes_of(events));
    } catch (...) {
      // What these events meant is lost; the watch goes on.
      report_task_failure(std::current_exception());
    }
    std::lock_guard lock(mutex);
    if (!closed) drain_later();
  }

  // Under the lock.
  void send(const std::vector<Change>& changes) {
    if (closed || !deliver) return;
    for (const auto& c : changes) deliver(c);
  }

  void hand_on(std::vector<Change> changes) {
    if (changes.empty()) return;
    std::lock_guard lock(mutex);
    if (closed) return;
    if (options.delay.count() == 0) return send(changes);
    for (auto& c : changes) pending_paths += merge_change(pending, std::move(c));
    if (pending_paths >= watch_waiting_limit) {
      // Sent now rather than held without end; the delay under way goes on for what follows.
      send(std::exchange(pending, {}));
      pending_paths = 0;
      return;
    }
    if (timer_armed) return;
    timer_armed = true;
    options.timer->call_after(options.delay, [weak = weak_from_this()] {
      if (auto s = weak.lock()) asio::post(s->strand, [s] { s->flush(); });
    });
  }

  // On the strand, when the delay has passed.
  void flush() {
    std::lock_guard lock(mutex);
    timer_armed = false;
    send(std::exchange(pending, {}));
    pending_paths = 0;
  }
};

std::shared_ptr<Watcher> Watcher::make(WatchHub& hub, DocumentKey page, WatchOptions options, WatchAllowed allowed) {
  auto out = std::shared_ptr<Watcher>(new Watcher());
  out->state_ = std::make_shared<State>(hub, std::move(options), std::move(allowed));
  out->state_->user = hub.join(out->state_, std::move(page));
  return out;
}

std::expected<void, std::string> Watcher::add_root(const std::string& path, UniqueFd object) {
  SHELL_MAY_BLOCK();
  State& s = *state_;
  try {
    auto real = real_path_of(object.get());
    if (!real) return std::unexpected(failure(path, real.error()));
    return s.watch_tree(path, *real, std::move(object), true, true, nullptr);
  } catch (const std::bad_alloc&) {
    return std::unexpected(failure(path, ENOMEM));
  }
}

void Watcher::start(ChangeDelivery deliver) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->deliver = std::move(deliver);
  state_->started = true;
  state_->drain_later();
}

void Watcher::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->deliver = nullptr;
    state_->queue.clear();
    state_->pending.clear();
  }
  state_->hub.leave(state_->user);
  state_->options.timer->cancel();
}

std::vector<Change> Watcher::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

Watcher::~Watcher() {
  if (state_) close();
}

}  // namespace shell::fs
