#pragma once
// A watcher of files and folders: it reports what changes in them (a file or folder made,
// written, removed or renamed) to a sink. On Linux its watches are the service's one inotify
// instance's (watch_hub.hpp), whose reader hands it its events; it turns them into changes on
// the blocking pool (a folder found later is walked there). Nothing here knows a page beyond the
// key that its watches count against: the sink says which folders found later may be watched too
// and takes the changes, so the core is testable on its own.
//
// Every file and folder is watched through a descriptor opened first, and a folder found inside
// a watched one only where the real location read from that descriptor is allowed: a link
// swapped in on the way after a check leads the watch nowhere else.

#include "shell/services/common/target.hpp"
#include "shell/services/fs/watch_hub.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell::fs {

// `rescan`: changes were missed (the system's queue of events, or the watcher's own, overflowed);
// its paths are the watch's own paths, to be read again.
enum class ChangeKind { create, modify, remove, rename, rescan };
std::string_view change_kind_name(ChangeKind kind);

// One change; a rename's paths are the old and the new one.
struct Change {
  ChangeKind kind;
  std::vector<std::string> paths;
  bool operator==(const Change&) const = default;
};

// Changes within one delay are merged: one change per kind, each path once in it, in the
// order first seen; renames keep their pairs. Answers the number of paths it added.
std::size_t merge_change(std::vector<Change>& pending, Change change);

// The most paths that changes merged over a delay hold: past it they are sent at once.
inline constexpr std::size_t watch_waiting_limit = 4096;
// The most events that wait for a watcher to turn them into changes: past it, further ones are
// dropped until it catches up, as the system's own queue drops them (16384 is its default).
inline constexpr std::size_t watch_events_waiting_limit = 16384;

// What a delay waits with. The watcher's own is the steady clock; a test puts in one that it
// fires by hand.
class WatchTimer {
 public:
  virtual ~WatchTimer() = default;
  // Calls `due` once, `delay` from now, on any thread but never within this call.
  virtual void call_after(std::chrono::milliseconds delay, std::function<void()> due) = 0;
  // The call waiting, if any, is not made.
  virtual void cancel() = 0;
};

struct WatchOptions {
  bool recursive = false;                // sub-folders too, those made later included
  std::chrono::milliseconds delay{0};    // merge the changes of this long; 0 sends each at once
  std::shared_ptr<WatchTimer> timer{};   // what the delay waits with; none: the steady clock
  std::size_t events_waiting = watch_events_waiting_limit;
};

// Whether a folder found inside a watched one may be watched as well: its real location, read
// from the folder opened.
using WatchAllowed = std::function<bool(const std::string& real)>;
// Takes the changes; never called after close() has returned.
using ChangeDelivery = std::function<void(const Change&)>;

class Watcher {
 public:
  static constexpr std::string_view resource_kind = "watcher";

  // A watcher that watches nothing yet, whose watches count against `page` in `hub` (which
  // outlives it).
  static std::shared_ptr<Watcher> make(WatchHub& hub, DocumentKey page, WatchOptions options, WatchAllowed allowed);
  // Watches `object` (a file or folder, open, already checked), reported as `path`; with
  // `recursive`, the folders in it that `allowed` lets through. Blocking (it walks the folders):
  // off the main thread, before start(). Fails, watching nothing more, when it cannot watch all
  // of them: past the page's bound, at the system's limit, or for the system's reason.
  std::expected<void, std::string> add_root(const std::string& path, UniqueFd object);
  // Begins turning events into changes and handing them on.
  void start(ChangeDelivery deliver);
  // Stops and releases every watch: no change is delivered once it has returned. Any thread;
  // more than once is harmless.
  void close();

  // The changes that wait for the delay to pass (tests and diagnostics).
  std::vector<Change> waiting() const;

  ~Watcher();
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell::fs
