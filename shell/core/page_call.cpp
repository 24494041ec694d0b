#include "shell/core/page_call.hpp"

#include "shell/core/json_text.hpp"

#include <type_traits>

namespace shell {

std::string json_value_kind(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    // The reader keeps the integer kinds only for numbers written without fraction or exponent
    // that fit 64 bits; everything else it reads as a double.
    case T::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case T::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_float: return "floating point `" + shortest_float_text(v.get<double>()) + "`";
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    case T::string: return "string";
    case T::discarded: break;
  }
  return "unit";
}

namespace {

void settle(PageCall& call, bool ok, std::string json) {
  if (call.responder) call.responder->settle(ok, std::move(json));
}

}  // namespace

bool ResponderSlot::settle(bool ok, std::string json) {
  std::lock_guard lock(mutex_);
  if (!responder_) return false;
  // Handed over under the lock, so that two answers never interleave; the second finds it empty.
  Responder r = std::move(responder_);
  responder_ = nullptr;
  bytes_responder_ = nullptr;
  r(ok, std::move(json));
  return true;
}

bool ResponderSlot::settle_bytes(std::shared_ptr<ByteSource> bytes) {
  std::lock_guard lock(mutex_);
  if (!responder_) return false;
  Responder r = std::move(responder_);
  BytesResponder b = std::move(bytes_responder_);
  responder_ = nullptr;
  bytes_responder_ = nullptr;
  if (b) {
    b(std::move(bytes));
    return true;
  }
  std::string json = "[";
  std::uint8_t chunk[4096];
  for (bool first = true;;) {
    const auto read = bytes->read(chunk);
    if (read.state == ByteSource::State::end) break;
    if (read.state != ByteSource::State::bytes) {
      bytes->cancel();
      r(false, json_text(read.state == ByteSource::State::failed ? bytes->failure()
                                                                 : "bytes that are still coming cannot be answered here"));
      return true;
    }
    for (std::size_t i = 0; i < read.size; ++i, first = false) {
      if (!first) json += ',';
      json += std::to_string(chunk[i]);
    }
  }
  json += ']';
  r(true, std::move(json));
  return true;
}

bool ResponderSlot::answered() const {
  std::lock_guard lock(mutex_);
  return !responder_;
}

AppHandle take_application_handle(const PageCall& call, std::string_view, std::string_view) { return call.app; }

std::string call_argument_rejection(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

std::string call_argument_type_rejection(std::string_view command, std::string_view key,
                                         const nlohmann::json& found, std::string_view expected) {
  std::string reason = "invalid type: " + json_value_kind(found) + ", expected ";
  reason += expected;
  return call_argument_rejection(command, key, reason);
}

std::expected<const nlohmann::json*, std::string> find_call_argument(const PageCall& call, std::string_view command,
                                                                     std::string_view key) {
  const auto* value = std::get_if<nlohmann::json>(&call.arguments);
  const std::string cmd(command), k(key);
  if (!value)
    return std::unexpected(call_argument_rejection(
        command, key, "command " + cmd + " expected a value for key " + k + " but the IPC call used a bytes payload"));
  if (value->is_object()) {
    auto it = value->find(key);
    if (it != value->end()) return &*it;
  }
  return std::unexpected(call_argument_rejection(command, key, "command " + cmd + " missing required key " + k));
}

std::expected<std::string, std::string> take_call_argument(const PageCall& call, std::string_view command,
                                                           std::string_view key) {
  auto found = find_call_argument(call, command, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if ((*found)->is_string()) return (*found)->get<std::string>();
  return std::unexpected(call_argument_type_rejection(command, key, **found, "a string"));
}

void answer_page_call(PageCall& call, Answer answer) {
  std::visit(
      [&](auto&& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, std::string>)
          settle(call, true, json_text(a));
        else if constexpr (std::is_same_v<A, std::uint16_t>)
          settle(call, true, std::to_string(a));
        else if constexpr (std::is_same_v<A, Null>)
          settle(call, true, "null");
        else
          settle(call, false, json_text(a.text));
      },
      std::move(answer));
}

void answer_page_call_json(PageCall& call, bool ok, const nlohmann::json& value) {
  settle(call, ok, json_text(value));
}

}  // namespace shell
