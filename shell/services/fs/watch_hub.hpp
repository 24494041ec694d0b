#pragma once
// The one inotify instance of the file-system service, shared by every watch of every page.
//
// The system gives each user few instances (128 by default) and a number of watched objects
// (max_user_watches) for all of the user's programs together: one instance per watch let a page
// take them all. So the service holds one instance, one reader of it on the I/O thread, and
// hands each event to the users (watchers) of its watch descriptor, in the order it came.
//
// Watches that reach the same file or folder share its watch descriptor, as the system does; the
// hub counts its users and removes it from the system when the last one lets go. It also counts
// what each page (document) watches, and refuses a watch past the page's bound before it asks
// the system. An object is watched through a descriptor that the caller opened and checked
// (/proc/self/fd/<fd>), so what is watched is what was checked, never what a path names later.

#include "shell/core/lifetime/resources.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell::fs {

// The most files and folders that one page (document) watches at once, over all its watches.
inline constexpr std::size_t watched_folders_per_page = 4096;

// One event of the system's, as it came. `wd` names the watched object.
struct WatchEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;  // the entry in a watched folder; empty for the object itself
};

// What takes the events of a user's watch descriptors: called on the hub's reader, never while
// the hub's own lock is held, with the events in the order they came. It only queues them.
class WatchSink {
 public:
  virtual ~WatchSink() = default;
  virtual void take(std::vector<WatchEvent> events) = 0;
};

// Why an object was not watched.
struct WatchRefusal {
  enum class Kind { page_bound, system_limit, system };
  Kind kind = Kind::system;
  int error = 0;          // the system's error, for Kind::system
  std::size_t bound = 0;  // the page's bound, or the system's limit
  // "a page may watch at most 4096 files and folders at once", "the system's limit on watched
  // folders, 8192, is reached", or the system's text for `error`.
  std::string text() const;
};

struct WatchHubOptions {
  std::size_t per_page = watched_folders_per_page;
  // How a watch is added; a test puts in one that refuses.
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch{};
};

// The system's limit on the watched objects of one user, read now; 0 when it cannot be read.
std::size_t system_watch_limit();

class WatchHub {
 public:
  using UserId = std::uint64_t;

  explicit WatchHub(WatchHubOptions options = {});
  ~WatchHub();
  WatchHub(const WatchHub&) = delete;
  WatchHub& operator=(const WatchHub&) = delete;

  // A new user, watching for `page`; its events go to `sink` while it lives.
  UserId join(std::weak_ptr<WatchSink> sink, DocumentKey page);
  // Watches what `fd` has open (a file or a folder) for `user` with `mask`: its watch descriptor,
  // and whether the user held it already (it then counts once). Refused past the page's bound,
  // at the system's limit, or for the system's reason.
  struct Added {
    int wd = -1;
    bool fresh = true;
  };
  std::expected<Added, WatchRefusal> add(UserId user, int fd, std::uint32_t mask);
  // `user` no longer watches `wd`; the system's watch goes with its last user.
  void remove(UserId user, int wd);
  // `user` leaves: all that it watches is released. Any thread; more than once is harmless.
  void leave(UserId user);

  // What `page` watches, the system's watch descriptors held, and the users (tests and
  // diagnostics).
  std::size_t watched_by(const DocumentKey& page) const;
  std::size_t descriptors() const;
  std::size_t users() const;
  // The inotify descriptor, -1 before the first watch (tests).
  int native_handle() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The service's hub: made on first use, never destroyed.
WatchHub& watch_hub();

}  // namespace shell::fs
