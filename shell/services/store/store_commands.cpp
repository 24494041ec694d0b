// The store's page commands; the table of their arguments and answers is in store.hpp.

#include "shell/core/bytes/json_text.hpp"
#include "shell/base/try.hpp"
#include "shell/services/store/store_internal.hpp"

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

// A value to store: any JSON value within the depth that a store file may hold.
struct StoredValue {
  json value;
  static std::expected<StoredValue, std::string> from_argument(const json& v) {
    if (json_value_deeper_than(v, max_json_depth))
      return std::unexpected("the value nests deeper than " + std::to_string(max_json_depth) + " levels");
    return StoredValue{v};
  }
};

struct SetArgs {
  Resource<Store> rid;
  std::string key;
  StoredValue value;
  static constexpr auto fields() {
    return std::tuple{field("rid", &SetArgs::rid), field("key", &SetArgs::key), field("value", &SetArgs::value)};
  }
};

// The store's rid for the calling document, which holds it from now on.
CommandResult hand_to_page(const PageCall& call, const StoreHandle& store) {
  call.app->resources->share(document_of(call), store->resource_id(), store);
  return store->resource_id();
}

// Opens the file's store (the open one if there is one), reading the file where needed.
CommandResult load(StorePlugin& plugin, PageCall& call, const PathArgs& a) {
  auto store = SHELL_TRY(plugin.state().open(call.app, a.path));
  return hand_to_page(call, store);
}

CommandResult get_store(StorePlugin& plugin, PageCall& call, const PathArgs& a) {
  auto store = SHELL_TRY(plugin.state().find_open(call.app, a.path));
  if (!store) return nullptr;
  return hand_to_page(call, store);
}

CommandResult set(PageCall&, SetArgs& a) {
  a.rid->set(a.key, std::move(a.value.value));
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

// keys, values and entries: as long as the store, which a page sizes.
template <Store::Listing what>
CommandResult list(PageCall&, const StoreArgs& a) {
  return a.rid->list(what);
}

CommandResult reload(PageCall&, const StoreArgs& a) {
  SHELL_TRY(a.rid->reload());
  return nullptr;
}

CommandResult save(PageCall&, const StoreArgs& a) {
  SHELL_TRY(a.rid->save());
  return nullptr;
}

// Every command leaves the main thread to the event loop: file work, and walks over a store
// that a page sized, take their time, and any command may wait for the store's lock behind a
// listing or a save's text. A page's calls take effect in the order it made them.
template <auto handler>
constexpr CommandRow in_order(std::string_view name, PageEntry page = {}) {
  return command<handler>(name, RunsOn::blocking_pool, Order::as_called, page);
}
constexpr CommandRow rows[] = {
    in_order<&clear>("clear"),
    in_order<&remove>("delete"),
    in_order<&list<Store::Listing::entries>>("entries"),
    in_order<&get>("get", {.answer = "lookup"}),
    in_order<&get_store>("get_store", {.name = "Store.get", .answer = "Store"}),
    in_order<&has>("has"),
    in_order<&list<Store::Listing::keys>>("keys"),
    in_order<&length>("length"),
    in_order<&load>("load", {.name = "Store.load", .answer = "Store"}),
    in_order<&reload>("reload"),
    in_order<&clear>("reset"),
    in_order<&save>("save"),
    in_order<&set>("set"),
    in_order<&list<Store::Listing::values>>("values"),
};

}  // namespace

std::span<const CommandRow> StorePlugin::commands() const { return rows; }

}  // namespace shell
