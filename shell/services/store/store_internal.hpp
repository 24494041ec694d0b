#pragma once
// What the store's source files share: the data behind a Store and the plug-in's registry.

#include "shell/services/store/store.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace shell::store_detail {

// File work that a store is about to do (see StorePlugin::State::file_gate).
enum class FileWork { read, write };

struct StoreData : std::enable_shared_from_this<StoreData> {
  ~StoreData();

  std::string path;
  std::uint64_t resource_id = 0;
  std::weak_ptr<App> app;  // for the change events; the App owns the plug-in, not the reverse
  std::shared_ptr<StoreTimer> timer;
  // The registry that knows this store by its path; it forgets the path when the data goes.
  std::shared_ptr<StorePlugin::State> registry;

  // Held by a save from its snapshot until its file is in place, so that the saves of one store
  // land in the order of their snapshots. Taken before `mutex`, never while holding it.
  std::mutex file_mutex;

  // Guards everything below; taken through Locked. A save holds it only while it makes the
  // text, never for file work; a listing while it copies the entries.
  mutable std::mutex mutex;
  nlohmann::json entries = nlohmann::json::object();
  bool save_pending = false;
  // Identifies the current automatic-save wait; a timer call of another one gives up.
  std::uint64_t save_generation = 0;
  StoreTimer::Clock::time_point save_deadline;

  // The lock of the entries. Whoever takes it first applies the changes that were left for it
  // (apply_or_defer), so every read sees every change made before it.
  class Locked {
   public:
    explicit Locked(StoreData& data);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    StoreData& data_;
  };

  // Applies `change` under the lock at once when the lock is free, else leaves it for the next
  // holder and has a task of the blocking pool take the lock for it. Never waits: the main
  // thread's writes (the window's state) must not wait behind a listing or a save's text.
  void apply_or_defer(std::function<void(StoreData&)> change);

  // Marks a change: (re)starts the automatic save. With the lock held.
  void schedule_save_locked();
  // Makes a pending automatic save due now, on the timer's thread. With the lock held.
  void save_soon_locked();
  // Calls off a pending automatic save and writes the file. Without the lock.
  std::expected<void, std::string> save();
  // The "store://change" payload for `key`; `value` null for a removed key.
  std::string change_payload(std::string_view key, const nlohmann::json* value) const;
  // Broadcasts a "store://change" payload. Without the lock.
  void broadcast_change(std::string payload) const;
  // Lets the registry's file gate hold the coming file work.
  void before_file_work(FileWork what) const;

 private:
  // Changes left for the lock's next holder, in the order they came; guarded by deferred_mutex.
  std::mutex deferred_mutex;
  std::vector<std::function<void(StoreData&)>> deferred;
  bool deferred_task_started = false;  // a task waits for the lock to apply them
  // With the lock held.
  void apply_deferred_locked();
};

// File side (store_file.cpp).
std::expected<void, std::string> write_file_replacing(const std::string& path, const std::string& text);
// The store file's text for `entries`; an error when the file would be past the size or
// nesting bound, so that reading it back would find it damaged.
std::expected<std::string, std::string> bounded_store_file_text(const nlohmann::json& entries);

// Why a store file was not read.
struct StoreFileError {
  std::string text;
  // The file is larger, or nests deeper, than a store file may, or is no regular file: worth a
  // warning where other damage goes unreported.
  bool worth_warning = false;
};
// The file's entries; an empty object when it is missing; an error when it cannot be read or
// is not a store file.
std::expected<nlohmann::json, StoreFileError> read_store_file(const std::string& path);
// Removes the temporary files that interrupted saves of `path` left behind.
void remove_stale_temporaries(const std::string& path);

}  // namespace shell::store_detail

namespace shell {

struct StorePlugin::State : std::enable_shared_from_this<StorePlugin::State> {
  explicit State(std::shared_ptr<StoreTimer> save_timer) : timer(std::move(save_timer)) {}

  const std::shared_ptr<StoreTimer> timer;  // given to every store opened

  // Called on the thread that does the work, just before a store file is read or written, so
  // that a test can hold the work there. Set before the first store opens; empty otherwise.
  std::function<void(store_detail::FileWork, const std::string& path)> file_gate;

  // Guards everything below; never held for file work. A store's data goes (and takes this lock
  // to forget its entry) wherever its last holder lets go: so nothing that holds this lock may
  // let go of a store or its data.
  std::mutex mutex;
  struct Entry {
    std::weak_ptr<Store> handle;
    std::weak_ptr<store_detail::StoreData> data;
    // The data's file is being read: the store is not open yet, and a second opening waits.
    bool loading = false;
  };
  // By full path; an entry lives while its data does, or while its file is being read.
  std::map<std::string, Entry, std::less<>> stores;
  std::condition_variable loading_ended;

  std::expected<StoreHandle, std::string> open(const AppHandle& app, std::string_view path);
  // The open store of `path`; null when none is open (a store still loading is not).
  std::expected<StoreHandle, std::string> find_open(const AppHandle& app, std::string_view path);
};

}  // namespace shell
