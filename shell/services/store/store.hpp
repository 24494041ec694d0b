#pragma once
// The key-value store: JSON values by text key, one store per file in the application data
// folder, saved by itself 100 ms after the last change and at exit. Also a page service,
// "store", whose commands reach the same open stores.
//
// Page commands ("plugin:store|<command>"). Arguments are one JSON object; `path` names a file
// relative to the application data folder (absolute names, ".." and names holding a NUL byte
// are refused); `rid` is the resource id that load or get_store gave the calling document.
// Failures reject the call with a text; a rid that the calling document does not hold is
// refused with "no store is open under the resource id <rid>".
//
//   command    arguments              answer
//   load       {path}                 rid of the store for that file; the open one if it is
//                                     open, else loaded from the file (missing or damaged: empty;
//                                     a file past the size or nesting bound: empty, with a
//                                     warning on standard error); a load of a file that another
//                                     load is reading waits for that one and gives its store
//   get_store  {path}                 rid of the open store for that file, or null when none is
//                                     (a store whose file is still being read is not open yet)
//   set        {rid, key, value}      null; refused for a value nesting deeper than 512 levels
//   get        {rid, key}             [value, exists]: value null when the key is absent
//   has        {rid, key}             boolean
//   delete     {rid, key}             boolean: whether the key was there
//   clear      {rid}                  null; every key removed
//   reset      {rid}                  null; the same as clear (stores have no default values)
//   keys       {rid}                  [key, ...]
//   values     {rid}                  [value, ...], in the order of keys
//   entries    {rid}                  [[key, value], ...], in the order of keys
//   length     {rid}                  number of keys
//   reload     {rid}                  null; the entries become the file's (a missing file gives
//                                     none); a file that cannot be read or parsed is an error
//                                     and leaves the entries as they were
//   save       {rid}                  null once the file is written; the write's error otherwise
//
// Every command runs as a task of the blocking pool, never on the main thread: load, reload and
// save work on the file, get_store looks up the data folder, keys, values, entries and clear
// walk the whole store, and any of them may wait for the store's lock. The calls of one
// document run one after another, in the order it made them; other documents' calls do not wait
// for them. The main thread's own writes (write_store_key, for the window's state) never wait
// for the lock: when a listing or a save's text holds it, the change is left for the next holder
// and applied before any later read.
//
// Every change (set, delete, clear, reset, write_store_key) broadcasts "store://change" with
// {"path", "resourceId", "key", "value", "exists"} (a removed key: value null, exists false)
// and starts or restarts the automatic save. The rid belongs to the document that loaded the
// store (shell/core/lifetime/resources.hpp): another document that loads the same file gets the same
// rid for itself; the document lets go of it with "plugin:resources|close" and when it goes.
// The store stays open while a document or the application holds it. When the last holder lets
// go with a save pending, that save comes due at once, on the blocking pool (not on the thread
// that let go); the store is closed only after it, so meanwhile an opening of the file gets its entries
// and the exit save saves it. Then the store's name is forgotten.
//
// Saving writes a temporary file beside the store's file (".<name>.store-tmp-<random>", mode
// 0666 less the umask), syncs it and renames it over the file, so an interrupted save leaves
// the previous file whole; a symbolic link at the file's place is replaced by a plain file.
// The saves of one store land in the order in which they took their snapshots. Temporary
// files that an interrupted save left are removed when the store is opened.
//
// Bounds: a store file larger than max_store_file_size (64 MiB), or whose values nest deeper
// than max_json_depth (512 levels), counts as damaged. A save that would write such a file
// fails instead and leaves the file as it was, so that a next start still reads the last
// good one. A file that holds a NUL byte counts as damaged too.

#include "shell/core/calls/app.hpp"
#include "shell/core/calls/service.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::chrono::milliseconds store_save_delay{100};
// A store file larger than this counts as damaged, and no save writes one.
inline constexpr std::size_t max_store_file_size = std::size_t{64} << 20;

// The clock and timer that the automatic save waits with. The store's own is the steady clock
// with timers on the task pool, which hand what comes due (a save: file work) to the blocking
// pool; a test puts in one whose time it moves by hand.
class StoreTimer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~StoreTimer() = default;
  virtual Clock::time_point now() const = 0;
  // Calls `due` once, at `when` or later, on any thread but never within this call: the caller
  // may hold a lock that `due` takes.
  virtual void call_at(Clock::time_point when, std::function<void()> due) = 0;
};

namespace store_detail {
struct StoreData;
}

// One open store. Shared through StoreHandle; when the last handle goes while an automatic
// save is pending, that save comes due at once, on the timer's thread.
class Store {
 public:
  static constexpr std::string_view resource_kind = "store";
  // The page-side class whose objects stand for it.
  static constexpr std::string_view page_classes[] = {"Store"};

  explicit Store(std::shared_ptr<store_detail::StoreData> data);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const;  // the file's full path
  std::uint64_t resource_id() const;

  std::optional<nlohmann::json> get(std::string_view key) const;
  bool has(std::string_view key) const;
  void set(std::string_view key, nlohmann::json value);
  bool remove(std::string_view key);
  void clear();
  nlohmann::json entries() const;  // a copy: an object of all entries
  std::size_t size() const;

  enum class Listing { keys, values, entries };
  // An array in key order of the keys, the values, or [key, value] pairs: built under the lock,
  // each value copied once.
  nlohmann::json list(Listing what) const;

  // Writes the file now (a pending automatic save is then called off).
  std::expected<void, std::string> save();
  // Replaces the entries with the file's; see `reload` above.
  std::expected<void, std::string> reload();

 private:
  std::shared_ptr<store_detail::StoreData> data_;
};

using StoreHandle = std::shared_ptr<Store>;

// Opens the store of `path` (relative to the application data folder): the open store when
// there is one, else a new one loaded from the file. Fails when the name would leave the
// folder or names none, or when there is no home folder. A fatal stop when the key-value
// store is not installed in `app`.
std::expected<StoreHandle, std::string> open_store(const AppHandle& app, std::string_view path);

// A copy of the value under `key`, or nothing.
std::optional<nlohmann::json> read_store_key(const StoreHandle& store, std::string_view key);
// Puts `value` under `key` in memory, broadcasts the change and (re)starts the automatic save.
void write_store_key(const StoreHandle& store, std::string_view key, nlohmann::json value);

// The store file's text for `entries` (an object): two-space indentation, "{}" when empty, no
// final line break.
std::string store_file_text(const nlohmann::json& entries);
// The entries of a store file's text: one JSON object with only spaces, tabs, line feeds and
// carriage returns around it (a later duplicate key wins) whose values nest no deeper than
// max_json_depth; nothing for anything else (a raw NUL byte anywhere included).
std::optional<nlohmann::json> parse_store_text(std::string_view text);

// `relative` resolved in `folder`; refused when absolute, empty, naming a folder, holding a NUL
// byte ("file name contained an unexpected NUL byte"), or when it would leave `folder`.
std::expected<std::string, std::string> resolve_store_path(std::string_view folder, std::string_view relative);

class StorePlugin final : public Service {
 public:
  StorePlugin();
  // With `timer` in place of the steady clock for every store that it opens.
  explicit StorePlugin(std::shared_ptr<StoreTimer> timer);
  ~StorePlugin() override;

  std::span<const CommandRow> commands() const override;
  // Saves every open store, changed or not.
  void on_exit() override;

  std::expected<StoreHandle, std::string> open(const AppHandle& app, std::string_view path);

  struct State;
  State& state() { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell
