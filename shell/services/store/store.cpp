#include "shell/core/calls/events.hpp"
#include "shell/base/try.hpp"
#include "shell/core/lifetime/fatal.hpp"
#include "shell/core/runtime/folders.hpp"
#include "shell/core/bytes/json_text.hpp"
#include "shell/core/lifetime/task_runner.hpp"
#include "shell/services/store/store_internal.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>

namespace shell {
namespace store_detail {
namespace {

// The wait is the I/O thread's (a timer, which starts no pool of its own); what comes due (a
// save) is file work, for the blocking pool.
asio::awaitable<void> call_when_due(StoreTimer::Clock::time_point when, std::function<void()> due) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
  start_blocking(std::move(due));
}

class SteadyStoreTimer final : public StoreTimer {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  void call_at(Clock::time_point when, std::function<void()> due) override {
    if (when <= Clock::now())
      start_blocking(std::move(due));
    else
      start_io_task(call_when_due(when, std::move(due)));
  }
};

void wait_for_save_deadline(const std::shared_ptr<StoreData>& store, std::uint64_t generation);

// Saves once no write has come for the whole delay. A write during the wait moved the
// deadline, so the wait starts again from that write.
void on_save_deadline(const std::shared_ptr<StoreData>& store, std::uint64_t generation) {
  {
    StoreData::Locked lock(*store);
    if (!store->save_pending || store->save_generation != generation) return;
    if (store->timer->now() < store->save_deadline) {
      wait_for_save_deadline(store, generation);
      return;
    }
  }
  // A failed automatic save is reported to nobody: the entries stay in memory and the next
  // save writes them.
  (void)store->save();
}

// With the store's lock held.
void wait_for_save_deadline(const std::shared_ptr<StoreData>& store, std::uint64_t generation) {
  store->timer->call_at(store->save_deadline, [store, generation] { on_save_deadline(store, generation); });
}

}  // namespace

StoreData::~StoreData() {
  if (!registry) return;
  std::lock_guard lock(registry->mutex);
  // Forget the path, unless an opening has made a new store of it since this one's last
  // holder let go.
  auto it = registry->stores.find(path);
  if (it != registry->stores.end() && it->second.data.expired()) registry->stores.erase(it);
}

StoreData::Locked::Locked(StoreData& data) : data_(data) {
  data_.mutex.lock();
  try {
    data_.apply_deferred_locked();
  } catch (...) {
    data_.mutex.unlock();
    throw;
  }
}

StoreData::Locked::~Locked() { data_.mutex.unlock(); }

void StoreData::apply_deferred_locked() {
  std::vector<std::function<void(StoreData&)>> changes;
  {
    std::lock_guard lock(deferred_mutex);
    if (deferred.empty()) return;
    changes.swap(deferred);
    deferred_task_started = false;
  }
  for (auto& change : changes) {
    try {
      change(*this);
    } catch (...) {
      // Memory ran out for this change alone: the others still apply.
    }
  }
}

void StoreData::apply_or_defer(std::function<void(StoreData&)> change) {
  {
    std::lock_guard lock(deferred_mutex);
    deferred.push_back(std::move(change));
  }
  if (mutex.try_lock()) {
    std::lock_guard held(mutex, std::adopt_lock);
    apply_deferred_locked();
    return;
  }
  // The lock is busy (a listing, a save's text): a task of the blocking pool waits for it,
  // unless one is on its way already or a holder took the change meanwhile.
  {
    std::lock_guard lock(deferred_mutex);
    if (deferred.empty() || std::exchange(deferred_task_started, true)) return;
  }
  try {
    start_blocking([data = shared_from_this()] { Locked apply(*data); });
  } catch (...) {
    // No task: the lock's next holder applies the change.
    std::lock_guard lock(deferred_mutex);
    deferred_task_started = false;
  }
}

void StoreData::schedule_save_locked() {
  save_deadline = timer->now() + store_save_delay;
  if (save_pending) return;
  save_pending = true;
  wait_for_save_deadline(shared_from_this(), ++save_generation);
}

void StoreData::save_soon_locked() {
  save_deadline = timer->now();
  // The wait under way, of the old generation, gives up when its call comes.
  wait_for_save_deadline(shared_from_this(), ++save_generation);
}

std::expected<void, std::string> StoreData::save() {
  std::lock_guard in_order(file_mutex);
  std::expected<std::string, std::string> text;
  {
    Locked lock(*this);
    if (save_pending) {
      save_pending = false;
      ++save_generation;
    }
    // A file that the next start would find damaged would lose every entry: keep the last good one.
    text = bounded_store_file_text(entries);
  }
  if (!text) return std::unexpected("cannot save " + path + ": " + text.error());
  before_file_work(FileWork::write);
  return write_file_replacing(path, *text);
}

void StoreData::before_file_work(FileWork what) const {
  if (registry && registry->file_gate) registry->file_gate(what, path);
}

std::string StoreData::change_payload(std::string_view key, const nlohmann::json* value) const {
  // Keys in this order, which a JSON object (sorted) would not keep.
  std::string out = "{\"path\":";
  write_json(out, path);
  out += ",\"resourceId\":" + std::to_string(resource_id) + ",\"key\":";
  write_json(out, std::string(key));
  out += ",\"value\":";
  if (value) write_json(out, *value); else out += "null";
  out += value ? ",\"exists\":true}" : ",\"exists\":false}";
  return out;
}

void StoreData::broadcast_change(std::string payload) const {
  auto owner = app.lock();
  if (!owner || !owner->events) return;
  // Nobody here can act on a failed broadcast: a change is never refused for it.
  (void)broadcast_event(owner, "store://change", std::move(payload));
}

}  // namespace store_detail

Store::Store(std::shared_ptr<store_detail::StoreData> data) : data_(std::move(data)) {}

Store::~Store() {
  // The last handle often goes on the main thread (a page closes the store, or goes), which
  // must not wait for the disk, nor for the lock: the pending save comes due at once on the
  // timer's thread. Its call holds the data till then, so an opening still finds the store and
  // the exit save still saves it.
  data_->apply_or_defer([](store_detail::StoreData& data) {
    if (data.save_pending) data.save_soon_locked();
  });
}

const std::string& Store::path() const { return data_->path; }
std::uint64_t Store::resource_id() const { return data_->resource_id; }

std::optional<nlohmann::json> Store::get(std::string_view key) const {
  store_detail::StoreData::Locked lock(*data_);
  auto it = data_->entries.find(key);
  if (it == data_->entries.end()) return std::nullopt;
  return *it;
}

bool Store::has(std::string_view key) const {
  store_detail::StoreData::Locked lock(*data_);
  return data_->entries.contains(key);
}

void Store::set(std::string_view key, nlohmann::json value) {
  std::string payload = data_->change_payload(key, &value);
  // The window's state is written on the main thread: it never waits for the lock.
  data_->apply_or_defer([key = std::string(key), value = std::move(value)](store_detail::StoreData& data) mutable {
    data.entries[std::move(key)] = std::move(value);
    data.schedule_save_locked();
  });
  data_->broadcast_change(std::move(payload));
}

bool Store::remove(std::string_view key) {
  nlohmann::json removed;  // let go of without the lock
  {
    store_detail::StoreData::Locked lock(*data_);
    auto it = data_->entries.find(key);
    if (it == data_->entries.end()) return false;
    removed = std::move(*it);
    data_->entries.erase(it);
    data_->schedule_save_locked();
  }
  data_->broadcast_change(data_->change_payload(key, nullptr));
  return true;
}

void Store::clear() {
  nlohmann::json removed;
  {
    store_detail::StoreData::Locked lock(*data_);
    if (data_->entries.empty()) return;
    removed = std::exchange(data_->entries, nlohmann::json::object());
    data_->schedule_save_locked();
  }
  for (const auto& [key, value] : removed.items()) data_->broadcast_change(data_->change_payload(key, nullptr));
}

nlohmann::json Store::entries() const {
  store_detail::StoreData::Locked lock(*data_);
  return data_->entries;
}

nlohmann::json Store::list(Listing what) const {
  auto out = nlohmann::json::array();
  auto& items = out.get_ref<nlohmann::json::array_t&>();
  store_detail::StoreData::Locked lock(*data_);
  const auto& all = data_->entries.get_ref<const nlohmann::json::object_t&>();
  items.reserve(all.size());
  for (const auto& [key, value] : all) {
    switch (what) {
      case Listing::keys: items.emplace_back(key); break;
      case Listing::values: items.push_back(value); break;
      case Listing::entries: items.push_back(nlohmann::json::array({key, value})); break;
    }
  }
  return out;
}

std::size_t Store::size() const {
  store_detail::StoreData::Locked lock(*data_);
  return data_->entries.size();
}

std::expected<void, std::string> Store::save() { return data_->save(); }

std::expected<void, std::string> Store::reload() {
  data_->before_file_work(store_detail::FileWork::read);
  auto loaded = store_detail::read_store_file(data_->path);
  if (!loaded) return std::unexpected(std::move(loaded.error().text));
  nlohmann::json replaced;  // let go of without the lock
  store_detail::StoreData::Locked lock(*data_);
  replaced = std::exchange(data_->entries, std::move(*loaded));
  return {};
}

namespace {

std::expected<std::string, std::string> full_store_path(const App& app, std::string_view path) {
  auto folder = SHELL_TRY(app_data_folder(app.identifier));
  return resolve_store_path(folder, path);
}

// Reads the file of a store that nobody can reach yet.
void load_store(store_detail::StoreData& data) {
  data.before_file_work(store_detail::FileWork::read);
  store_detail::remove_stale_temporaries(data.path);
  // A missing, unreadable or damaged file gives an empty store; only one past the bounds,
  // which a save of this shell never writes, is worth a word.
  auto loaded = store_detail::read_store_file(data.path);
  if (loaded) {
    store_detail::StoreData::Locked lock(data);
    data.entries = std::move(*loaded);
  } else if (loaded.error().worth_warning) {
    std::fprintf(stderr, "warning: the store starts empty: %s\n", loaded.error().text.c_str());
  }
}

}  // namespace

std::expected<StoreHandle, std::string> StorePlugin::State::open(const AppHandle& app, std::string_view path) {
  auto full = SHELL_TRY(full_store_path(*app, path));

  std::shared_ptr<store_detail::StoreData> data;  // let go of only without the lock
  {
    std::unique_lock lock(mutex);
    for (;;) {
      auto& entry = stores[full];
      if (entry.loading) {
        // Another opening reads the file, and its store is this one's. Only openings wait here,
        // which run as tasks or at start: they may wait for the disk.
        loading_ended.wait(lock);
        continue;
      }
      if (auto handle = entry.handle.lock()) return handle;
      // The last handle went, but a save of the store may still be coming: keep its entries
      // rather than read a file that is about to change.
      if (auto kept = entry.data.lock()) {
        auto handle = std::make_shared<Store>(std::move(kept));
        entry.handle = handle;
        return handle;
      }
      data = std::make_shared<store_detail::StoreData>();
      data->path = full;
      // Ids come from the resource table, so that a store's id never names another resource.
      data->resource_id = app->resources->new_id();
      data->app = app;
      data->timer = timer;
      data->registry = shared_from_this();
      entry.data = data;
      entry.loading = true;
      break;
    }
  }

  // The file is read without the lock: openings of other files and get_store go on meanwhile.
  StoreHandle handle;
  try {
    load_store(*data);
    handle = std::make_shared<Store>(data);
  } catch (...) {
    {
      // Not loaded: a waiting opening reads the file itself.
      std::lock_guard lock(mutex);
      auto& entry = stores[full];
      entry.loading = false;
      entry.data.reset();
    }
    loading_ended.notify_all();
    throw;
  }
  {
    std::lock_guard lock(mutex);
    auto& entry = stores[full];
    entry.loading = false;
    entry.handle = handle;
  }
  loading_ended.notify_all();
  return handle;
}

std::expected<StoreHandle, std::string> StorePlugin::State::find_open(const AppHandle& app,
                                                                      std::string_view path) {
  auto full = SHELL_TRY(full_store_path(*app, path));
  std::lock_guard lock(mutex);
  auto it = stores.find(full);
  return it == stores.end() ? nullptr : it->second.handle.lock();
}

StorePlugin::StorePlugin() : StorePlugin(std::make_shared<store_detail::SteadyStoreTimer>()) {}

StorePlugin::StorePlugin(std::shared_ptr<StoreTimer> timer)
    : Service("store"), state_(std::make_shared<State>(std::move(timer))) {}

StorePlugin::~StorePlugin() = default;

std::expected<StoreHandle, std::string> StorePlugin::open(const AppHandle& app, std::string_view path) {
  return state_->open(app, path);
}

void StorePlugin::on_exit() {
  std::vector<std::shared_ptr<store_detail::StoreData>> open_stores;
  {
    std::lock_guard lock(state_->mutex);
    // A store still loading holds nothing that its file lacks.
    for (auto& [path, entry] : state_->stores)
      if (!entry.loading)
        if (auto data = entry.data.lock()) open_stores.push_back(std::move(data));
  }
  // Not reported to anybody: the application is ending.
  for (auto& data : open_stores) (void)data->save();
}

std::expected<StoreHandle, std::string> open_store(const AppHandle& app, std::string_view path) {
  auto* plugin = app ? app->plugin<StorePlugin>("store") : nullptr;
  if (!plugin) fatal_stop("cannot open the store " + std::string(path) + ": the key-value store is not installed");
  return plugin->open(app, path);
}

std::optional<nlohmann::json> read_store_key(const StoreHandle& store, std::string_view key) { return store->get(key); }

void write_store_key(const StoreHandle& store, std::string_view key, nlohmann::json value) {
  store->set(key, std::move(value));
}

}  // namespace shell
