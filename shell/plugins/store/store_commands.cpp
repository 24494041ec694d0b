// The store's page commands; the table of their arguments and answers is in store.hpp.

#include "shell/core/json_text.hpp"
#include "shell/plugins/store/store_internal.hpp"

namespace shell {
namespace {

using nlohmann::json;

struct PathArgs {
  std::string path;
  static constexpr auto fields() { return std::tuple{field("path", &PathArgs::path)}; }
};

struct StoreArgs {
  Resource<Store> rid;
  static constexpr auto fields() { return std::tuple{field("rid", &StoreArgs::rid)}; }
};

struct KeyArgs {
  Resource<Store> rid;
  std::string key;
  static constexpr auto fields() { return std::tuple{field("rid", &KeyArgs::rid), field("key", &KeyArgs::key)}; }
};

struct SetArgs {
  Resource<Store> rid;
  std::string key;
  json value;
  static constexpr auto fields() {
    return std::tuple{field("rid", &SetArgs::rid), field("key", &SetArgs::key), field("value", &SetArgs::value)};
  }
};

// The store's rid for the calling document, which holds it from now on.
CommandResult hand_to_page(const PageCall& call, const StoreHandle& store) {
  call.app->resources->share(document_of(call), store->resource_id(), store);
  return store->resource_id();
}

// Opens the file's store (the open one if there is one), reading the file where needed: a task.
CommandResult load(StorePlugin& plugin, PageCall& call, const PathArgs& a) {
  auto store = plugin.state().open(call.app, a.path);
  if (!store) return std::unexpected(store.error());
  return hand_to_page(call, *store);
}

CommandResult get_store(StorePlugin& plugin, PageCall& call, const PathArgs& a) {
  auto store = plugin.state().find_open(call.app, a.path);
  if (!store) return std::unexpected(store.error());
  if (!*store) return nullptr;
  return hand_to_page(call, *store);
}

CommandResult set(PageCall&, SetArgs& a) {
  if (json_value_deeper_than(a.value, max_json_depth))
    return std::unexpected("invalid args `value` for command `set`: the value nests deeper than " +
                           std::to_string(max_json_depth) + " levels");
  a.rid->set(a.key, std::move(a.value));
  return nullptr;
}

CommandResult get(PageCall&, const KeyArgs& a) {
  auto value = a.rid->get(a.key);
  return json::array({value ? *value : json(nullptr), value.has_value()});
}

CommandResult has(PageCall&, const KeyArgs& a) { return a.rid->has(a.key); }
CommandResult remove(PageCall&, const KeyArgs& a) { return a.rid->remove(a.key); }

// Stores have no default values: reset empties the store like clear.
CommandResult clear(PageCall&, const StoreArgs& a) {
  a.rid->clear();
  return nullptr;
}

CommandResult length(PageCall&, const StoreArgs& a) { return a.rid->size(); }

// keys, values and entries: as long as the store, which a page sizes, so tasks.
template <Store::Listing what>
CommandResult list(PageCall&, const StoreArgs& a) {
  return a.rid->list(what);
}

CommandResult reload(PageCall&, const StoreArgs& a) {
  auto done = a.rid->reload();
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

CommandResult save(PageCall&, const StoreArgs& a) {
  auto done = a.rid->save();
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

// Commands that read or write files, or whose work grows with the whole store, leave the main
// thread to the event loop.
constexpr CommandRow rows[] = {
    command<&clear>("clear"),
    command<&remove>("delete"),
    command<&list<Store::Listing::entries>>("entries", RunsOn::task),
    command<&get>("get"),
    command<&get_store>("get_store"),
    command<&has>("has"),
    command<&list<Store::Listing::keys>>("keys", RunsOn::task),
    command<&length>("length"),
    command<&load>("load", RunsOn::task),
    command<&reload>("reload", RunsOn::task),
    command<&clear>("reset"),
    command<&save>("save", RunsOn::task),
    command<&set>("set"),
    command<&list<Store::Listing::values>>("values", RunsOn::task),
};

}  // namespace

std::span<const CommandRow> StorePlugin::commands() const { return rows; }

}  // namespace shell
