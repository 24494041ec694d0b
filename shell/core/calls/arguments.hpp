#pragma once
// One argument reader for every page service. A command's arguments are a plain record whose
// static `fields()` lists, in reading order, each key of the page's argument object with the
// member it fills:
//
//   struct JoinArgs {
//     std::vector<std::string> paths;
//     std::optional<bool> strict;
//     static constexpr auto fields() {
//       return std::tuple{shell::field("paths", &JoinArgs::paths), shell::field("strict", &JoinArgs::strict)};
//     }
//   };
//
// read_arguments<JoinArgs>(call, "join") fills the record or gives the rejection text of the
// first key that fails, in reading order:
//   "invalid args `{key}` for command `{command}`: {reason}", the reason one of
//   "command {command} missing required key {key}",
//   "command {command} expected a value for key {key} but the IPC call used a bytes payload",
//   "invalid type: {kind}, expected {expected}" (kinds as json_value_kind gives them).
// Keys nested in option objects and sequences are named by their path ("options.recursive",
// "paths[2]"). Members the page sends that no field names are ignored.
//
// What each member type takes (a wrong kind gets the invalid-type reason with the text given):
//   std::string                    a JSON string                        "a string"
//   bool                           true or false                        "a boolean"
//   whole numbers (int, uint8_t,   a JSON number without fraction within the type's range and
//     uint64_t, ...)                 within what a page's number holds exactly (|n| <= 2^53-1)
//                                                                       "a whole number from {min} to {max}"
//   double                         any JSON number                      "a number"
//   nlohmann::json                 any value, null included
//   std::optional<T>               absent or null gives nothing, else as T
//   Nullable<T>                    null gives nothing, else as T; absent is missing (a value
//                                  that the page must give, null among its choices)
//   std::vector<T>                 a JSON array of T                    "a sequence"
//   a record with fields()         a JSON object, read by its fields    "a map"
//   Resource<T>                    a resource id that the calling document owns, resolved to
//                                  its object: "a resource id (a whole number from 0 to 2^53-1)"; an id it does
//                                  not own, or of another kind, is refused with the whole text
//                                  "no {kind} is open under the resource id {id}"
//   AnyResourceId                  a resource id, not resolved (for a command that looks the id
//                                  up itself): the same reason as Resource<T>
//   Bytes                          the call's bytes payload when the page sent bytes; from an
//                                  argument object, bytes (an ArrayBuffer or typed array of the
//                                  page) or a sequence of whole numbers 0 to 255
//   ByteUpload                     the same bytes, taken piece by piece as the page sends them
//                                  (shell/core/bytes/byte_upload.hpp): a command with such a member
//                                  starts before they have all come
//   Choice<E, Names>               a JSON string among the names that Names() gives, the enum
//                                  value at its place: "invalid type: {kind}, expected one of
//                                  "a", "b""; another string "invalid value: string "x",
//                                  expected one of "a", "b""
//   ShownText<Max>                 a JSON string of at most Max bytes without NUL: "a string";
//                                  "the text is {n} bytes long, longer than the bound of {Max}
//                                  bytes", "the text holds a NUL character at byte {i}, which
//                                  cannot be shown"
//   a type T with                  static std::expected<T, std::string> from_argument(const nlohmann::json&)
//                                  whose error is the whole reason (use invalid_type_reason)
//   a type T with                  static std::expected<T, std::string> from_argument(const nlohmann::json&,
//                                                                                     const PageCall&)
//                                  the same, for a value that checks itself against the call (its
//                                  scopes, its document): a path or an address within a scope
// A type T with                  static std::expected<T, ArgumentRefusal> from_argument(const nlohmann::json&,
//                                                                                     const PageCall&)
//                                  the same, for a value that may be refused as the command's own
//                                  failure (the window a label names is not there): such a refusal
//                                  is answered as the command's failures are, "{service}.{command}:
//                                  {reason}". With static constexpr bool absent_is_null = true the
//                                  type is read from null when its key is absent (the caller's own
//                                  window), and the page may leave it out.
// Such a type may also say, with static bool costly_to_read(const nlohmann::json&), that reading a
// value takes time (an image, decoded or scaled): the command framework then reads the call's
// arguments off the main thread (shell/core/calls/service.hpp).
//
// A bytes payload has no keys: every field but a Bytes one rejects it with the bytes reason. An
// argument value that is not a JSON object has every key missing. A record without fields takes
// any arguments.
//
// read_argument<T>(call, command, key) reads one key by the same rules, for commands that take
// their arguments one at a time (the application's own commands, through take_call_argument).
//
// argument_members<Record>() describes the record from the same fields(), at compile time: each
// key in reading order, whether it may be left out (std::optional), the page classes of the
// resource it takes and the members of a record under it. The command table carries it, so that
// the page side can be held against (and made from) what the native side reads.

#include "shell/core/calls/app.hpp"
#include "shell/core/bytes/byte_upload.hpp"
#include "shell/core/calls/page_call.hpp"
#include "shell/core/lifetime/resources.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace shell {

// The largest whole number that a page's number holds exactly: 2^53 - 1.
inline constexpr std::int64_t max_page_integer = (std::int64_t{1} << 53) - 1;

// A resource of the calling document, as a command receives it.
template <class T>
struct Resource {
  ResourceId id = 0;
  std::shared_ptr<T> object;
  T* operator->() const { return object.get(); }
  T& operator*() const { return *object; }
};

// A value that must be given, null meaning none: read as std::optional, but missing when absent.
template <class T>
struct Nullable : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
};

// A resource id of any kind, read but not resolved.
struct AnyResourceId {
  ResourceId id = 0;
  static std::expected<AnyResourceId, std::string> from_argument(const nlohmann::json& v);
};

// Why a self-checking argument was refused; `operation`: the refusal is the command's own failure
// rather than the argument's, and the answer puts the operation in front of the reason.
struct ArgumentRefusal {
  std::string reason;
  bool operation = false;
};

// A record without arguments.
struct NoArguments {
  static constexpr auto fields() { return std::tuple{}; }
};

// One member of an argument record, as argument_members describes it.
struct ArgumentMember {
  std::string_view key = {};
  // Absent or null reads as nothing (std::optional).
  bool optional = false;
  // A sequence of the values below (std::vector).
  bool sequence = false;
  // A path that the page may give with its base folder, {path, baseDir} (a type with
  // `static constexpr bool takes_base_folder = true`).
  bool takes_base_folder = false;
  // A resource (Resource<T>): the page-side classes whose objects stand for T
  // (`T::page_classes`); an AnyResourceId has none.
  bool resource = false;
  std::span<const std::string_view> resource_classes = {};
  // A record: its members.
  std::span<const ArgumentMember> members = {};
};

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

// How a rejection names a value that is not what a command expected: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string", "sequence" or "map".
std::string json_value_kind(const nlohmann::json& value);

// Reasons, for from_argument readers and commands that check more than the reader does.
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);
std::string invalid_type_reason(const nlohmann::json& found, std::string_view expected);

// A text that a page shows to the user (a title, a tooltip, a menu item's text): at most Max
// bytes, and no NUL, at which the desktop would silently cut it short.
std::optional<std::string> shown_text_fault(std::string_view text, std::size_t max);

template <std::size_t Max>
struct ShownText {
  static constexpr std::size_t max_bytes = Max;
  std::string value;
  static std::expected<ShownText, std::string> from_argument(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type_reason(v, "a string"));
    const auto& text = v.get_ref<const std::string&>();
    if (auto fault = shown_text_fault(text, Max)) return std::unexpected(std::move(*fault));
    return ShownText{text};
  }
};

// The names that a Choice takes, each at the place of its enum value.
using ChoiceNames = std::span<const std::string_view> (*)();

// `Names` as a ChoiceNames: Choice<Unit, choice_names<unit_names>>.
template <const auto& Names>
std::span<const std::string_view> choice_names() {
  return Names;
}

// The one reason for a value that is not among `names`: for a string, "invalid value: string
// "x", expected one of "a", "b""; for any other value the invalid-type reason with the same list.
std::string not_a_choice_reason(const nlohmann::json& found, std::span<const std::string_view> names);
// The place of `text` among `names`.
std::optional<std::size_t> choice_place(std::string_view text, std::span<const std::string_view> names);

// One value of the enum E, given by its name.
template <class E, ChoiceNames Names>
struct Choice {
  E value{};
  std::string_view name() const { return Names()[static_cast<std::size_t>(value)]; }
  static std::expected<Choice, std::string> from_argument(const nlohmann::json& v) {
    const auto names = Names();
    if (v.is_string())
      if (auto place = choice_place(v.get_ref<const std::string&>(), names)) return Choice{static_cast<E>(*place)};
    return std::unexpected(not_a_choice_reason(v, names));
  }
};

namespace arguments_detail {

// Where a failure lies below the top-level key, and why.
struct ReadFailure {
  std::string path;     // appended to the key: ".recursive", "[2]"
  std::string reason;
  bool whole = false;   // the reason is the whole rejection text (a refused resource id)
  bool operation = false;  // the reason is the command's own failure (ArgumentRefusal)
};
template <class T>
using Read = std::expected<T, ReadFailure>;

// What a value is read against: the call (for resources and bytes) and the command.
struct Context {
  const PageCall& call;
  std::string_view command;
  // The call is not const and is read only once: bytes move out of it into the record.
  bool take_bytes = false;
};

std::string whole_number_text(std::int64_t min, std::uint64_t max);
Read<std::int64_t> read_signed(const nlohmann::json& v, std::int64_t min, std::int64_t max);
Read<std::uint64_t> read_unsigned(const nlohmann::json& v, std::uint64_t max);
Read<ResourceId> read_resource_id(const nlohmann::json& v);
std::string refused_resource_text(std::string_view kind, ResourceId id);
Read<Bytes> read_byte_sequence(const nlohmann::json& v);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_nullable : std::false_type {};
template <class T>
struct is_nullable<Nullable<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_resource : std::false_type {};
template <class T>
struct is_resource<Resource<T>> : std::true_type {};

template <class T>
concept record = requires { T::fields(); };
template <class T>
concept custom = requires(const nlohmann::json& v) {
  { T::from_argument(v) } -> std::same_as<std::expected<T, std::string>>;
};
template <class T>
concept custom_for_call = requires(const nlohmann::json& v, const PageCall& call) {
  { T::from_argument(v, call) } -> std::same_as<std::expected<T, std::string>>;
};
template <class T>
concept refusing_for_call = requires(const nlohmann::json& v, const PageCall& call) {
  { T::from_argument(v, call) } -> std::same_as<std::expected<T, ArgumentRefusal>>;
};
template <class T>
concept absent_is_null = requires { requires T::absent_is_null; };

template <class T>
Read<T> read_value(const nlohmann::json& v, const Context& ctx);

template <class Record>
Read<Record> read_record(const nlohmann::json* object, const Context& ctx, bool top);

template <class T>
Read<T> read_value(const nlohmann::json& v, const Context& ctx) {
  using nlohmann::json;
  auto type_failure = [&](std::string_view expected) { return std::unexpected(ReadFailure{{}, invalid_type_reason(v, expected)}); };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return type_failure("a string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return type_failure("a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      const auto min = std::max<std::int64_t>(std::numeric_limits<T>::min(), -max_page_integer);
      const auto max = std::min<std::int64_t>(std::numeric_limits<T>::max(), max_page_integer);
      auto n = read_signed(v, min, max);
      if (!n) return std::unexpected(std::move(n.error()));
      return static_cast<T>(*n);
    } else {
      const auto max = std::min<std::uint64_t>(std::numeric_limits<T>::max(), std::uint64_t(max_page_integer));
      auto n = read_unsigned(v, max);
      if (!n) return std::unexpected(std::move(n.error()));
      return static_cast<T>(*n);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return type_failure("a number");
    return v.get<double>();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.is_binary()) {
      if (ctx.take_bytes) return Bytes{std::move(const_cast<nlohmann::json&>(v).get_binary())};
      return Bytes{v.get_binary()};
    }
    return read_byte_sequence(v);
  } else if constexpr (std::is_same_v<T, ByteUpload>) {
    // The one part of a call whose bytes are still coming; any other bytes are all there.
    if (v.is_binary() && ctx.call.upload) return ByteUpload(ctx.call.upload);
    auto whole = read_value<Bytes>(v, ctx);
    if (!whole) return std::unexpected(std::move(whole.error()));
    return ByteUpload::whole(std::move(whole->data));
  } else if constexpr (is_optional<T>::value || is_nullable<T>::value) {
    if (v.is_null()) return T{};
    auto inner = read_value<typename T::value_type>(v, ctx);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return type_failure("a sequence");
    T out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = read_value<typename T::value_type>(v[i], ctx);
      if (!item) {
        item.error().path = "[" + std::to_string(i) + "]" + item.error().path;
        return std::unexpected(std::move(item.error()));
      }
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (is_resource<T>::value) {
    using Object = typename decltype(T::object)::element_type;
    auto id = read_resource_id(v);
    if (!id) return std::unexpected(std::move(id.error()));
    std::shared_ptr<Object> object;
    if (ctx.call.app) object = ctx.call.app->resources->template find<Object>(document_of(ctx.call), *id);
    if (!object) return std::unexpected(ReadFailure{{}, refused_resource_text(resource_kind_name<Object>, *id), true});
    return T{*id, std::move(object)};
  } else if constexpr (record<T>) {
    if (!v.is_object()) return type_failure("a map");
    return read_record<T>(&v, ctx, false);
  } else if constexpr (refusing_for_call<T>) {
    auto r = T::from_argument(v, ctx.call);
    if (!r) return std::unexpected(ReadFailure{{}, std::move(r.error().reason), false, r.error().operation});
    return std::move(*r);
  } else if constexpr (custom_for_call<T> || custom<T>) {
    auto r = [&] {
      if constexpr (custom_for_call<T>) return T::from_argument(v, ctx.call);
      else return T::from_argument(v);
    }();
    if (!r) return std::unexpected(ReadFailure{{}, std::move(r.error())});
    return std::move(*r);
  } else {
    static_assert(sizeof(T) == 0, "an argument member of a type the reader does not know");
  }
}

// The value under `key` of `object` (null for arguments that are not an object). At the top
// level a failure names the key; below it, the path from the top-level key.
template <class Member>
Read<Member> read_key(const nlohmann::json* object, std::string_view key, const Context& ctx, bool top) {
  const bool bytes_payload = top && std::holds_alternative<std::vector<std::uint8_t>>(ctx.call.arguments);
  if constexpr (std::is_same_v<Member, Bytes> || std::is_same_v<Member, std::optional<Bytes>>) {
    if (bytes_payload) {
      const auto& payload = std::get<std::vector<std::uint8_t>>(ctx.call.arguments);
      if (ctx.take_bytes) return Member{Bytes{std::move(const_cast<std::vector<std::uint8_t>&>(payload))}};
      return Member{Bytes{payload}};
    }
  }
  if constexpr (std::is_same_v<Member, ByteUpload> || std::is_same_v<Member, std::optional<ByteUpload>>) {
    if (bytes_payload) {
      if (ctx.call.upload) return Member{ByteUpload(ctx.call.upload)};
      const auto& payload = std::get<std::vector<std::uint8_t>>(ctx.call.arguments);
      return Member{ByteUpload::whole(ctx.take_bytes ? std::move(const_cast<std::vector<std::uint8_t>&>(payload)) : payload)};
    }
  }
  if (bytes_payload) return std::unexpected(ReadFailure{std::string(key), bytes_payload_reason(ctx.command, key)});
  const nlohmann::json* value = nullptr;
  if (object && object->is_object()) {
    auto it = object->find(key);
    if (it != object->end()) value = &*it;
  }
  if (!value) {
    // An absent optional member is nothing; for any other the reason needs the whole path,
    // which the caller makes.
    if constexpr (is_optional<Member>::value) {
      return Member{};
    } else if constexpr (absent_is_null<Member>) {
      static const nlohmann::json null;
      auto read = read_value<Member>(null, ctx);
      if (!read) read.error().path.insert(0, key);
      return read;
    } else {
      return std::unexpected(ReadFailure{std::string(key), {}});
    }
  }
  auto read = read_value<Member>(*value, ctx);
  if (!read) read.error().path.insert(0, key);
  return read;
}

template <class Record, class Member>
std::optional<ReadFailure> read_field(Record& out, const Field<Record, Member>& f, const nlohmann::json* object,
                                      const Context& ctx, bool top) {
  auto read = read_key<Member>(object, f.key, ctx, top);
  if (!read) return std::move(read.error());
  out.*f.member = std::move(*read);
  return std::nullopt;
}

template <class Record>
Read<Record> read_record(const nlohmann::json* object, const Context& ctx, bool top) {
  Record out{};
  std::optional<ReadFailure> failure;
  std::apply(
      [&](const auto&... f) { ((failure ? void() : void(failure = read_field(out, f, object, ctx, top))), ...); },
      Record::fields());
  if (!failure) return out;
  if (!top) {
    // Below the top level the path so far is relative: the caller prefixes its key with ".".
    failure->path = "." + failure->path;
  }
  return std::unexpected(std::move(*failure));
}

// The text that a refusal answers with; an `operation` one gets its operation in front where the
// command framework answers it.
std::string rejection_text(std::string_view command, const ReadFailure& failure);

template <class T>
constexpr std::span<const std::string_view> page_classes_of() {
  if constexpr (requires { T::page_classes; }) return T::page_classes;
  else return {};
}

// T's value_type where `Is` holds for T (an optional's value, a sequence's item), else T.
template <class T, template <class> class Is, bool = Is<T>::value>
struct element_of {
  using type = T;
};
template <class T, template <class> class Is>
struct element_of<T, Is, true> {
  using type = typename T::value_type;
};

template <class Record>
constexpr auto member_table();

// The member under `key`, read as `Member` (the same traits read_value goes by).
template <class Member>
constexpr ArgumentMember describe(std::string_view key) {
  ArgumentMember out;
  out.key = key;
  using Value = typename element_of<typename element_of<Member, is_optional>::type, is_nullable>::type;
  using Item = typename element_of<Value, is_vector>::type;
  out.optional = is_optional<Member>::value || absent_is_null<Member>;
  out.sequence = is_vector<Value>::value;
  if constexpr (is_resource<Item>::value) {
    out.resource = true;
    out.resource_classes = page_classes_of<typename decltype(Item::object)::element_type>();
  } else if constexpr (std::is_same_v<Item, AnyResourceId>) {
    out.resource = true;
  } else if constexpr (record<Item>) {
    out.members = member_table<Item>();
  } else if constexpr (requires { Item::takes_base_folder; }) {
    out.takes_base_folder = Item::takes_base_folder;
  }
  return out;
}

template <class Record, class Member>
constexpr ArgumentMember describe_field(const Field<Record, Member>& f) {
  return describe<Member>(f.key);
}

template <class Record>
inline constexpr auto member_array =
    std::apply([](const auto&... f) { return std::array<ArgumentMember, sizeof...(f)>{describe_field(f)...}; },
               Record::fields());

template <class Record>
constexpr auto member_table() {
  return std::span<const ArgumentMember>(member_array<Record>);
}

template <class Record>
Read<Record> read_call_failure(const PageCall& call, std::string_view command, bool take_bytes) {
  const auto* object = std::get_if<nlohmann::json>(&call.arguments);
  return read_record<Record>(object, Context{call, command, take_bytes}, true);
}

template <class Record>
std::expected<Record, std::string> read_call(const PageCall& call, std::string_view command, bool take_bytes) {
  auto read = read_call_failure<Record>(call, command, take_bytes);
  if (!read) return std::unexpected(rejection_text(command, read.error()));
  return std::move(*read);
}

}  // namespace arguments_detail

// What the record `Record` reads (see ArgumentMember above).
template <class Record>
constexpr std::span<const ArgumentMember> argument_members() {
  return arguments_detail::member_table<Record>();
}

// The record `Record` read from the call's arguments, or the rejection text.
template <class Record>
std::expected<Record, std::string> read_arguments(const PageCall& call, std::string_view command) {
  return arguments_detail::read_call<Record>(call, command, false);
}

// The same for the one reading of a call's arguments (the command framework's): bytes move
// from the call into the record rather than being copied, which for large ones would hold the
// thread that reads them, the main thread.
template <class Record>
std::expected<Record, std::string> take_arguments(PageCall& call, std::string_view command) {
  return arguments_detail::read_call<Record>(call, command, true);
}

// The value of type T under `key` of the call's arguments, or the rejection text. The call is
// not changed: the same key may be read again.
template <class T>
std::expected<T, std::string> read_argument(const PageCall& call, std::string_view command, std::string_view key) {
  using namespace arguments_detail;
  const auto* object = std::get_if<nlohmann::json>(&call.arguments);
  auto read = read_key<T>(object, key, Context{call, command}, true);
  if (!read) return std::unexpected(rejection_text(command, read.error()));
  return std::move(*read);
}

// The operations with which the application's own commands read their calls, each argument in
// the command's own order.
//
// The text under `key`, or the rejection text ("invalid args `key` for command `command`: ...").
std::expected<std::string, std::string> take_call_argument(const PageCall& call, std::string_view command,
                                                           std::string_view key);
// The application of the calling web view. Reads neither the arguments nor the key.
AppHandle take_application_handle(const PageCall& call, std::string_view command, std::string_view key);

}  // namespace shell
