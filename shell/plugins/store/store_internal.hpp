#pragma once
// What the store's source files share: the data behind a Store and the plug-in's registry.

#include "shell/plugins/store/store.hpp"

#include <map>
#include <mutex>

namespace shell::store_detail {

struct StoreData : std::enable_shared_from_this<StoreData> {
  std::string path;
  std::uint64_t resource_id = 0;
  std::weak_ptr<App> app;  // for the change events; the App owns the plug-in, not the reverse
  std::shared_ptr<StoreTimer> timer;

  // Guards everything below. A save holds it while it makes the text and writes the file.
  mutable std::mutex mutex;
  nlohmann::json entries = nlohmann::json::object();
  bool save_pending = false;
  // Identifies the current automatic-save wait; a timer call of another one gives up.
  std::uint64_t save_generation = 0;
  StoreTimer::Clock::time_point save_deadline;

  // Marks a change: (re)starts the automatic save. With the lock held.
  void schedule_save_locked();
  // Calls off a pending automatic save and writes the file. With the lock held.
  std::expected<void, std::string> save_locked();
  // Broadcasts "store://change" for `key`; `value` null for a removed key. Without the lock.
  void broadcast_change(std::string_view key, const nlohmann::json* value) const;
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

struct StorePlugin::State {
  explicit State(std::shared_ptr<StoreTimer> save_timer) : timer(std::move(save_timer)) {}

  const std::shared_ptr<StoreTimer> timer;  // given to every store opened
  std::mutex mutex;  // serialises openings; guards everything below
  struct Entry {
    std::weak_ptr<Store> handle;
    std::weak_ptr<store_detail::StoreData> data;
  };
  std::map<std::string, Entry, std::less<>> stores;  // by full path

  std::expected<StoreHandle, std::string> open(const AppHandle& app, std::string_view path);
  // The open store of `path`; null when none is open.
  std::expected<StoreHandle, std::string> find_open(const AppHandle& app, std::string_view path);
};

}  // namespace shell
