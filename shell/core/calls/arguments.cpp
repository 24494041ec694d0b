/*
 * Holds the non-template parts of the argument reader: the rejection texts, the kind names they
 * quote, and the readers for whole numbers, resource ids and byte sequences. read_unsigned and
 * read_resource_id build on read_signed and replace its reason where needed. The templated reader
 * in the header calls them. Each failure is a ReadFailure, whose path and reason rejection_text
 * later turns into the page's text.
 */
#include "shell/core/calls/arguments.hpp"

#include "shell/core/bytes/json_text.hpp"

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
    // A discarded value, and any kind the switch does not return for, is described as "unit".
    case T::discarded: break;
  }
  return "unit";
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::string invalid_type_reason(const nlohmann::json& found, std::string_view expected) {
  std::string reason = "invalid type: " + json_value_kind(found) + ", expected ";
  reason += expected;
  return reason;
}

std::optional<std::string> shown_text_fault(std::string_view text, std::size_t max) {
  // Length is checked before NUL, so a text that is too long and also holds a NUL is reported as
  // too long. The NUL's place is 1-based: "ab\0" gives byte 3.
  if (text.size() > max)
    return "the text is " + std::to_string(text.size()) + " bytes long, longer than the bound of " +
           std::to_string(max) + " bytes";
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return "the text holds a NUL character at byte " + std::to_string(nul + 1) + ", which cannot be shown";
  return std::nullopt;
}

std::optional<std::size_t> choice_place(std::string_view text, std::span<const std::string_view> names) {
  // The first equal name wins, and its index is the enum value that Choice casts to.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  return std::nullopt;
}

std::string not_a_choice_reason(const nlohmann::json& found, std::span<const std::string_view> names) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) expected += ", ";
    // Each name is quoted through the JSON writer: names a and b give one of "a", "b".
    write_json(expected, names[i]);
  }
  if (!found.is_string()) return invalid_type_reason(found, expected);
  std::string reason = "invalid value: string ";
  write_json(reason, found);
  return reason + ", expected " + expected;
}

namespace arguments_detail {
namespace {

std::string bound_text(std::int64_t n) {
  // Only the exact page bounds are written as formulas; every other bound is printed as its
  // number.
  if (n == max_page_integer) return "2^53-1";
  if (n == -max_page_integer) return "-(2^53-1)";
  return std::to_string(n);
}

constexpr std::string_view resource_id_text = "a resource id (a whole number from 0 to 2^53-1)";

}  // namespace

std::string whole_number_text(std::int64_t min, std::uint64_t max) {
  return "a whole number from " + bound_text(min) + " to " + bound_text(static_cast<std::int64_t>(max));
}

Read<std::int64_t> read_signed(const nlohmann::json& v, std::int64_t min, std::int64_t max) {
  // The reader keeps numbers written without fraction or exponent as integers; a page's 5.0
  // arrives as 5.
  bool fits = false;
  std::int64_t n = 0;
  // A float such as 5.5 is neither integer kind, so fits stays false. A page's -3 read with min 0
  // fails as "invalid type: integer `-3`, expected a whole number from 0 to 2^53-1".
  if (v.is_number_unsigned()) {
    fits = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(max);
    n = fits ? static_cast<std::int64_t>(v.get<std::uint64_t>()) : 0;
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
    fits = n >= min && n <= max;
  }
  if (!fits) return std::unexpected(ReadFailure{{}, invalid_type_reason(v, whole_number_text(min, std::uint64_t(max)))});
  return n;
}

Read<std::uint64_t> read_unsigned(const nlohmann::json& v, std::uint64_t max) {
  auto n = read_signed(v, 0, static_cast<std::int64_t>(max));
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint64_t>(*n);
}

Read<ResourceId> read_resource_id(const nlohmann::json& v) {
  auto n = read_unsigned(v, std::uint64_t(max_page_integer));
  // The range reason is swapped for the resource-id one, and the path stays empty.
  if (!n) return std::unexpected(ReadFailure{{}, invalid_type_reason(v, resource_id_text)});
  return *n;
}

std::string refused_resource_text(std::string_view kind, ResourceId id) {
  return "no " + std::string(kind) + " is open under the resource id " + std::to_string(id);
}

Read<Bytes> read_byte_sequence(const nlohmann::json& v) {
  constexpr std::string_view expected = "bytes (a sequence of whole numbers from 0 to 255)";
  if (!v.is_array()) return std::unexpected(ReadFailure{{}, invalid_type_reason(v, expected)});
  Bytes out;
  out.data.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto& b = v[i];
    // A failing element carries its own path: [1, 256] fails at "[1]" with "invalid type: integer
    // `256`, expected a whole number from 0 to 255".
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return std::unexpected(ReadFailure{"[" + std::to_string(i) + "]", invalid_type_reason(b, whole_number_text(0, 255))});
    out.data.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
  }
  return out;
}

std::string rejection_text(std::string_view command, const ReadFailure& failure) {
  if (failure.whole || failure.operation) return failure.reason;
  const std::string_view key = failure.path;
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  // An empty reason marks a missing key, and the path, key included, is named in both places:
  // "invalid args `options.recursive` for command `join`: command join missing required key
  // options.recursive".
  text += failure.reason.empty() ? missing_key_reason(command, key) : failure.reason;
  return text;
}

}  // namespace arguments_detail

std::expected<std::string, std::string> take_call_argument(const PageCall& call, std::string_view command,
                                                           std::string_view key) {
  return read_argument<std::string>(call, command, key);
}

AppHandle take_application_handle(const PageCall& call, std::string_view, std::string_view) { return call.app; }

std::expected<AnyResourceId, std::string> AnyResourceId::from_argument(const nlohmann::json& v) {
  auto id = arguments_detail::read_resource_id(v);
  // Only the reason is kept; the reader builds the full rejection around it.
  if (!id) return std::unexpected(std::move(id.error().reason));
  return AnyResourceId{*id};
}

}  // namespace shell
