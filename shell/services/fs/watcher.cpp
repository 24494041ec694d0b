#include "shell/services/fs/watcher.hpp"

#include "shell/core/task_runner.hpp"
#include "shell/services/fs/target.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace shell::fs {

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::create: return "create";
    case ChangeKind::modify: return "modify";
    case ChangeKind::remove: return "remove";
    case ChangeKind::rename: return "rename";
  }
  return "modify";
}

void merge_change(std::vector<Change>& pending, Change change) {
  if (change.kind != ChangeKind::rename) {
    for (auto& p : pending) {
      if (p.kind != change.kind) continue;
      for (auto& path : change.paths)
        if (std::find(p.paths.begin(), p.paths.end(), path) == p.paths.end()) p.paths.push_back(std::move(path));
      return;
    }
  }
  pending.push_back(std::move(change));
}

namespace {

constexpr std::uint32_t folder_mask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t file_mask = IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;

bool is_folder(const std::string& real) {
  struct stat st {};
  return ::lstat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct Watcher::State {
  struct Watched {
    std::string path;
    std::string real;
    bool root = false;
  };

  explicit State(int inotify)
      : strand(asio::make_strand(task_executor())), fd(strand, inotify), timer(strand) {}

  asio::strand<TaskExecutor> strand;
  asio::posix::stream_descriptor fd;
  asio::steady_timer timer;
  WatchOptions options;
  WatchAllowed allowed;
  std::map<int, Watched> watched;  // by watch descriptor
  std::vector<Change> pending;     // merged, waiting for the delay to pass

  std::mutex mutex;  // guards `deliver` and `closed`
  ChangeDelivery deliver;
  bool closed = false;

  // Watches a folder, and with `recursive` the folders in it that the scope allows. With
  // `found`, what is in it already is reported as made: it came before the watch did.
  std::expected<void, int> add(const std::string& path, const std::string& real, bool root, bool folder,
                               std::vector<Change>* found) {
    const std::uint32_t mask = folder ? folder_mask | IN_ONLYDIR : file_mask;
    const int wd = ::inotify_add_watch(fd.native_handle(), real.c_str(), root ? mask : mask | IN_DONT_FOLLOW);
    if (wd < 0) return std::unexpected(errno);
    watched[wd] = Watched{path, real, root};
    if (!folder) return {};
    DIR* dir = ::opendir(real.c_str());
    if (!dir) return {};
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
      if (found) found->push_back({ChangeKind::create, {path + "/" + name}});
      if (options.recursive) add_found(path + "/" + name, real + "/" + name, found);
    }
    return {};
  }

  // A folder found inside a watched one, watched when the scope allows it.
  void add_found(const std::string& path, const std::string& real, std::vector<Change>* found) {
    if (is_folder(real) && allowed && allowed(real)) (void)add(path, real, false, true, found);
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
        ::inotify_rm_watch(fd.native_handle(), it->first);
        it = watched.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Reads every event that has come, as changes.
  std::vector<Change> read_events() {
    std::vector<Change> out;
    struct MovedOut {
      std::uint32_t cookie;
      std::string path;
      std::string real;
      bool folder;
    };
    std::optional<MovedOut> moved_out;
    auto flush_moved_out = [&] {
      if (!moved_out) return;
      if (moved_out->folder) forget(moved_out->path);
      out.push_back({ChangeKind::remove, {moved_out->path}});
      moved_out.reset();
    };
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd.native_handle(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        auto w = watched.find(e->wd);
        if (w == watched.end()) continue;
        if (e->mask & IN_IGNORED) {
          watched.erase(w);
          continue;
        }
        const Watched where = w->second;
        const bool named = e->len > 0 && e->name[0] != '\0';
        const std::string path = named ? where.path + "/" + e->name : where.path;
        const std::string real = named ? where.real + "/" + e->name : where.real;
        const bool folder = e->mask & IN_ISDIR;
        if (!(e->mask & IN_MOVED_TO)) flush_moved_out();
        if (e->mask & IN_CREATE) {
          out.push_back({ChangeKind::create, {path}});
          if (folder && options.recursive) add_found(path, real, &out);
        } else if (e->mask & IN_MODIFY) {
          out.push_back({ChangeKind::modify, {path}});
        } else if (e->mask & IN_DELETE) {
          out.push_back({ChangeKind::remove, {path}});
        } else if (e->mask & IN_MOVED_FROM) {
          moved_out = MovedOut{e->cookie, path, real, folder};
        } else if (e->mask & IN_MOVED_TO) {
          if (moved_out && moved_out->cookie == e->cookie) {
            if (folder) moved(moved_out->path, moved_out->real, path, real);
            out.push_back({ChangeKind::rename, {moved_out->path, path}});
            moved_out.reset();
          } else {
            flush_moved_out();
            out.push_back({ChangeKind::create, {path}});
            if (folder && options.recursive) add_found(path, real, &out);
          }
        } else if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && where.root) {
          // A folder inside is reported by its parent; only a root's own end is news.
          out.push_back({e->mask & IN_DELETE_SELF ? ChangeKind::remove : ChangeKind::rename, {path}});
        }
      }
    }
    flush_moved_out();
    return out;
  }

  bool stopped() {
    std::lock_guard lock(mutex);
    return closed;
  }

  void send(const std::vector<Change>& changes) {
    std::lock_guard lock(mutex);
    if (closed || !deliver) return;
    for (const auto& c : changes) deliver(c);
  }
};

namespace {

asio::awaitable<void> read_changes(std::shared_ptr<Watcher::State> s) {
  try {
    // close() sets `closed` before it cancels on the strand: a wait begun after that cancel
    // would never end, so each one looks first.
    while (!s->stopped()) {
      co_await s->fd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
      auto changes = s->read_events();
      if (s->options.delay.count() == 0) {
        s->send(changes);
        continue;
      }
      for (auto& c : changes) merge_change(s->pending, std::move(c));
      if (s->pending.empty()) continue;
      // What comes within the delay joins the changes already read.
      s->timer.expires_after(s->options.delay);
      co_await s->timer.async_wait(asio::use_awaitable);
      for (auto& c : s->read_events()) merge_change(s->pending, std::move(c));
      s->send(std::exchange(s->pending, {}));
    }
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

}  // namespace

std::expected<std::shared_ptr<Watcher>, std::string> Watcher::make(const std::vector<WatchRoot>& roots,
                                                                  WatchOptions options, WatchAllowed allowed,
                                                                  std::string_view operation) {
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return std::unexpected(failure(operation, roots.empty() ? "" : roots.front().path, errno));
  auto out = std::shared_ptr<Watcher>(new Watcher());
  out->state_ = std::make_shared<State>(inotify);
  State& s = *out->state_;
  s.options = options;
  s.allowed = std::move(allowed);
  for (const auto& root : roots) {
    struct stat st {};
    if (::stat(root.real.c_str(), &st) != 0) return std::unexpected(failure(operation, root.path, errno));
    auto added = s.add(root.path, root.real, true, S_ISDIR(st.st_mode), nullptr);
    if (!added) return std::unexpected(failure(operation, root.path, added.error()));
  }
  return out;
}

void Watcher::start(ChangeDelivery deliver) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->deliver = std::move(deliver);
  }
  asio::co_spawn(state_->strand, read_changes(state_), [](std::exception_ptr e) {
    if (e) report_task_failure(e);
  });
}

void Watcher::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->deliver = nullptr;
  }
  // The reads and the timer are the strand's: cancelled there, which ends the task and, with
  // its last owner, the descriptor.
  asio::post(state_->strand, [s = state_] {
    s->timer.cancel();
    s->fd.cancel();
  });
}

Watcher::~Watcher() {
  if (state_) close();
}

}  // namespace shell::fs
