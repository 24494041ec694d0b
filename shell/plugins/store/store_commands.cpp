// The store's page commands; the table of their arguments and answers is in store.hpp.

#include "shell/core/json_text.hpp"
#include "shell/core/page_call.hpp"
#include "shell/core/task_runner.hpp"
#include "shell/plugins/store/store_internal.hpp"

#include <array>
#include <algorithm>

namespace shell {
namespace {

using State = StorePlugin::State;
using nlohmann::json;

constexpr std::array<std::string_view, 14> commands = {
    "load", "get_store", "set", "get", "has", "delete", "clear",
    "reset", "keys", "values", "entries", "length", "reload", "save"};

void reject(PageCall& call, const std::string& text) { answer_page_call_json(call, false, text); }

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The member `key` of the argument object, or the rejection text.
std::expected<const json*, std::string> take_member(const PageCall& call, std::string_view command,
                                                    std::string_view key) {
  const auto* arguments = std::get_if<json>(&call.arguments);
  if (!arguments || !arguments->is_object())
    return std::unexpected(argument_error(command, key, "the arguments must be a JSON object"));
  auto it = arguments->find(key);
  if (it == arguments->end())
    return std::unexpected(argument_error(
        command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  return &*it;
}

std::expected<StoreHandle, std::string> take_store(State& state, const PageCall& call, std::string_view command) {
  auto rid = take_member(call, command, "rid");
  if (!rid) return std::unexpected(rid.error());
  if (!(*rid)->is_number_unsigned() && !((*rid)->is_number_integer() && (*rid)->get<std::int64_t>() >= 0))
    return std::unexpected(argument_error(command, "rid", "expected a resource id (a whole number)"));
  const auto id = (*rid)->get<std::uint64_t>();
  if (auto store = state.page_store(id)) return store;
  return std::unexpected("no store is open under the resource id " + std::to_string(id));
}

// load and get_store: the store of the file named by "path", kept for pages.
void answer_with_resource(State& state, PageCall& call, std::string_view command) {
  auto path = take_call_argument(call, command, "path");
  if (!path) return reject(call, path.error());
  auto store = command == "get_store" ? state.find_open(call.app, *path) : state.open(call.app, *path);
  if (!store) return reject(call, store.error());
  if (!*store) return answer_page_call_json(call, true, nullptr);
  state.keep_for_pages(*store);
  answer_page_call_json(call, true, (*store)->resource_id());
}

void run_command(State& state, std::string_view command, PageCall& call) {
  if (command == "load" || command == "get_store") return answer_with_resource(state, call, command);

  auto store = take_store(state, call, command);
  if (!store) return reject(call, store.error());
  Store& s = **store;

  if (command == "set" || command == "get" || command == "has" || command == "delete") {
    auto key = take_call_argument(call, command, "key");
    if (!key) return reject(call, key.error());
    if (command == "set") {
      auto value = take_member(call, command, "value");
      if (!value) return reject(call, value.error());
      if (json_value_deeper_than(**value, max_json_depth))
        return reject(call, argument_error(command, "value",
                                           "the value nests deeper than " + std::to_string(max_json_depth) + " levels"));
      s.set(*key, **value);
      return answer_page_call_json(call, true, nullptr);
    }
    if (command == "get") {
      auto value = s.get(*key);
      return answer_page_call_json(call, true, json::array({value ? *value : json(nullptr), value.has_value()}));
    }
    return answer_page_call_json(call, true, command == "has" ? s.has(*key) : s.remove(*key));
  }
  if (command == "clear" || command == "reset") {
    s.clear();
    return answer_page_call_json(call, true, nullptr);
  }
  if (command == "length") return answer_page_call_json(call, true, s.size());
  if (command == "keys" || command == "values" || command == "entries") {
    json list = json::array();
    const json all = s.entries();
    for (const auto& [key, value] : all.items()) {
      if (command == "keys") list.push_back(key);
      else if (command == "values") list.push_back(value);
      else list.push_back(json::array({key, value}));
    }
    return answer_page_call_json(call, true, list);
  }
  auto done = command == "reload" ? s.reload() : s.save();
  if (!done) return reject(call, done.error());
  answer_page_call_json(call, true, nullptr);
}

// Commands that read or write files leave the main thread to the event loop.
bool touches_files(std::string_view command) {
  return command == "load" || command == "reload" || command == "save";
}

asio::awaitable<void> run_command_task(std::shared_ptr<State> state, std::string command, PageCall call) {
  run_command(*state, command, call);
  co_return;
}

}  // namespace

bool StorePlugin::handle_command(std::string_view command, PageCall&& call) {
  if (std::find(commands.begin(), commands.end(), command) == commands.end()) return false;
  if (touches_files(command)) {
    start_detached_task(run_command_task(state_, std::string(command), std::move(call)));
  } else {
    run_command(*state_, command, call);
  }
  return true;
}

}  // namespace shell
