#pragma once
// A watcher of files and folders: it reports what changes in them (a file or folder made,
// written, removed or renamed) to a sink. On Linux it reads inotify, awaited on the task runner
// (nothing holds a thread while it waits). Nothing here knows a page: the sink says which folders
// found later may be watched too and takes the changes, so the core is testable on its own.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell::fs {

enum class ChangeKind { create, modify, remove, rename };
std::string_view change_kind_name(ChangeKind kind);

// One change; a rename's paths are the old and the new one.
struct Change {
  ChangeKind kind;
  std::vector<std::string> paths;
  bool operator==(const Change&) const = default;
};

// Changes within one delay are merged: one change per kind, each path once in it, in the
// order first seen; renames keep their pairs.
void merge_change(std::vector<Change>& pending, Change change);

struct WatchRoot {
  std::string path;  // as reported in changes
  std::string real;  // where it really is, already checked
};

struct WatchOptions {
  bool recursive = false;                // sub-folders too, those made later included
  std::chrono::milliseconds delay{0};    // merge the changes of this long; 0 sends each at once
};

// Whether a folder found later (its real location) may be watched as well.
using WatchAllowed = std::function<bool(const std::string& real)>;
// Takes the changes; never called after close() has returned.
using ChangeDelivery = std::function<void(const Change&)>;

class Watcher {
 public:
  static constexpr std::string_view resource_kind = "watcher";

  // Watches the roots. Blocking (it walks the folders): off the main thread. Nothing is
  // delivered before start().
  static std::expected<std::shared_ptr<Watcher>, std::string> make(const std::vector<WatchRoot>& roots,
                                                                  WatchOptions options, WatchAllowed allowed,
                                                                  std::string_view operation);
  // Begins reading changes and handing them on.
  void start(ChangeDelivery deliver);
  // Stops: no change is delivered once it has returned. Any thread; more than once is harmless.
  void close();

  ~Watcher();
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell::fs
