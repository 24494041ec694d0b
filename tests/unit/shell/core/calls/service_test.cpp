// The command framework: the argument reader's texts, the answer forms, where rows run, and that
// every call is answered exactly once whatever its handler does.

#include "shell/acl/scope_value.hpp"
#include "shell/core/bytes/byte_pipe.hpp"
#include "shell/core/calls/service.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "tests/support/recorded_call.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using nlohmann::json;
using test_support::Caller;
using test_support::RecordedCall;
using Reply = test_support::Answer;
// Build the two reply forms that call() results are compared against: a resolved JSON value, or a
// rejected text.
Reply ok(json value) { return test_support::resolved(std::move(value)); }
Reply failed(std::string text) { return test_support::rejected(std::move(text)); }

// A nested record. fields() pairs each key with its member, and the reader walks this tuple in
// order, so "mode" is required and "recursive" may be absent or null.
struct Options {
  std::optional<bool> recursive;
  std::uint32_t mode = 0;
  static constexpr auto fields() {
    return std::tuple{shell::field("recursive", &Options::recursive), shell::field("mode", &Options::mode)};
  }
};

// A choice of fixed texts, read by a reader of its own.
struct Colour {
  std::string name;
  static std::expected<Colour, std::string> from_argument(const json& v) {
    // Comparing a json with a string literal is false for any non-string value, so numbers and
    // objects fall through to the type rejection.
    if (v == "red" || v == "blue") return Colour{v.get<std::string>()};
    return std::unexpected(shell::invalid_type_reason(v, "\"red\" or \"blue\""));
  }
};

// Every kind of member the reader knows.
struct Everything {
  std::string path;
  std::optional<std::string> title;
  bool flag = false;
  std::uint8_t status = 0;
  std::int64_t offset = 0;
  std::uint64_t count = 0;
  double ratio = 0;
  json value;
  std::vector<std::string> parts;
  std::optional<Options> options;
  std::optional<Colour> colour;
  static constexpr auto fields() {
    using E = Everything;
    return std::tuple{shell::field("path", &E::path),     shell::field("title", &E::title),
                      shell::field("flag", &E::flag),     shell::field("status", &E::status),
                      shell::field("offset", &E::offset), shell::field("count", &E::count),
                      shell::field("ratio", &E::ratio),   shell::field("value", &E::value),
                      shell::field("parts", &E::parts),   shell::field("options", &E::options),
                      shell::field("colour", &E::colour)};
  }
};

// Holds every required member at its limit: 255 for the uint8_t status, and -(2^53-1) and 2^53-1
// for offset and count. title, options and colour are optional, so they may be left out, and the
// unknown "extra" key is ignored.
const json good = {{"path", "/a"},  {"flag", true},      {"status", 255}, {"offset", -9007199254740991LL},
                   {"count", 9007199254740991ULL},       {"ratio", 0.5},  {"value", nullptr},
                   {"parts", {"x", "y"}},                {"extra", {{"ignored", 1}}}};

// Both helpers take base by value, so `good` is never changed by a case built from it.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}
json without(json base, const std::string& key) {
  base.erase(key);
  return base;
}

// Wraps the arguments in a bare call named "put" with no app, webview or document, so only readers
// that need nothing from the call fit here.
std::expected<Everything, std::string> read(shell::CallArguments arguments) {
  shell::PageCall call;
  call.arguments = std::move(arguments);
  return shell::read_arguments<Everything>(call, "put");
}

TEST(ReadArguments, FillsEveryKindOfMember) {
  // "recursive" given as null reads as absent, just as a missing key would.
  auto all = read(with(with(good, "options", {{"mode", 420}, {"recursive", nullptr}}), "colour", "blue"));
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->path, "/a");
  EXPECT_FALSE(all->title.has_value());
  EXPECT_TRUE(all->flag);
  EXPECT_EQ(all->status, 255);
  EXPECT_EQ(all->offset, -9007199254740991LL);
  EXPECT_EQ(all->count, 9007199254740991ULL);
  EXPECT_EQ(all->ratio, 0.5);
  EXPECT_TRUE(all->value.is_null());
  EXPECT_EQ(all->parts, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(all->options.has_value());
  EXPECT_EQ(all->options->mode, 420u);
  EXPECT_FALSE(all->options->recursive.has_value());  // null counts as absent
  ASSERT_TRUE(all->colour.has_value());
  EXPECT_EQ(all->colour->name, "blue");

  // Optional members null or absent; a whole-number double where a number is asked for.
  auto none = read(with(with(with(good, "title", nullptr), "options", nullptr), "ratio", 3));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->options.has_value());
  EXPECT_EQ(none->ratio, 3.0);
}

TEST(ReadArguments, RejectionTexts) {
  const std::string head = "invalid args `";
  auto text = [](std::string key, std::string reason) {
    return "invalid args `" + key + "` for command `put`: " + reason;
  };
  auto type = [&](std::string key, std::string kind, std::string expected) {
    return text(key, "invalid type: " + kind + ", expected " + expected);
  };
  // Any argument value that is not an object reports the first required key, path, as missing.
  // Keys match case-sensitively, so "Path" does not supply path. Whole numbers are checked against
  // both the member's type and 2^53-1: -2^53 fits in an int64_t but is still refused. The "value"
  // member accepts null but not absence. Nested failures name their path, such as parts[1] or
  // options.mode.
  const std::vector<std::pair<shell::CallArguments, std::string>> cases = {
      // Missing keys, the first in reading order; an argument value that is not an object.
      {json::object(), text("path", "command put missing required key path")},
      {without(good, "flag"), text("flag", "command put missing required key flag")},
      {json::array({1}), text("path", "command put missing required key path")},
      {json("path"), text("path", "command put missing required key path")},
      {json(nullptr), text("path", "command put missing required key path")},
      {with(without(good, "path"), "Path", "/a"), text("path", "command put missing required key path")},
      // A bytes payload has no keys.
      {std::vector<std::uint8_t>{1, 2}, text("path", "command put expected a value for key path but the IPC call used a bytes payload")},
      // Each kind of value found where another was expected.
      {with(good, "path", nullptr), type("path", "null", "a string")},
      {with(good, "path", 5), type("path", "integer `5`", "a string")},
      {with(good, "path", -5), type("path", "integer `-5`", "a string")},
      {with(good, "path", 1.5), type("path", "floating point `1.5`", "a string")},
      {with(good, "path", false), type("path", "boolean `false`", "a string")},
      {with(good, "path", json::array()), type("path", "sequence", "a string")},
      {with(good, "path", json::object()), type("path", "map", "a string")},
      {with(good, "title", 7), type("title", "integer `7`", "a string")},
      {with(good, "flag", "yes"), type("flag", "string", "a boolean")},
      // Whole numbers: within the member's type and what a page's number holds exactly.
      {with(good, "status", 256), type("status", "integer `256`", "a whole number from 0 to 255")},
      {with(good, "status", -1), type("status", "integer `-1`", "a whole number from 0 to 255")},
      {with(good, "status", 2.5), type("status", "floating point `2.5`", "a whole number from 0 to 255")},
      {with(good, "offset", -9007199254740992LL),
       type("offset", "integer `-9007199254740992`", "a whole number from -(2^53-1) to 2^53-1")},
      {with(good, "count", 9007199254740992ULL),
       type("count", "integer `9007199254740992`", "a whole number from 0 to 2^53-1")},
      {with(good, "count", 1e300), type("count", "floating point `1e300`", "a whole number from 0 to 2^53-1")},
      {with(good, "ratio", "1"), type("ratio", "string", "a number")},
      {without(good, "value"), text("value", "command put missing required key value")},
      // Nested members are named by their path.
      {with(good, "parts", "x"), type("parts", "string", "a sequence")},
      {with(good, "parts", {"x", 2}), type("parts[1]", "integer `2`", "a string")},
      {with(good, "options", 1), type("options", "integer `1`", "a map")},
      {with(good, "options", json::object()), text("options.mode", "command put missing required key options.mode")},
      {with(good, "options", {{"mode", 1}, {"recursive", "no"}}), type("options.recursive", "string", "a boolean")},
      // A reader of its own gives the reason.
      {with(good, "colour", "green"), type("colour", "string", "\"red\" or \"blue\"")},
  };
  for (const auto& [arguments, expected] : cases) {
    auto r = read(arguments);
    // A bytes payload cannot be dumped as JSON, so failures for it are labelled just "bytes".
    const std::string shown = std::holds_alternative<json>(arguments) ? std::get<json>(arguments).dump() : "bytes";
    ASSERT_FALSE(r.has_value()) << shown;
    EXPECT_EQ(r.error(), expected) << shown;
  }
}

// ShownText<4> bounds the text to 4 bytes and refuses any NUL inside it.
struct LabelArgs {
  shell::ShownText<4> label;
  static constexpr auto fields() { return std::tuple{shell::field("label", &LabelArgs::label)}; }
};

// "abcd" is exactly 4 bytes and fits, while "abcde" is 5 bytes and is refused. é takes 2 bytes in
// UTF-8, so three of them make 6. The NUL position counts from 1: in "a\0b", "a" is byte 1 and the
// NUL is byte 2.
TEST(ReadArguments, AShownTextIsBoundedInBytesAndHoldsNoNul) {
  auto read_label = [](json label) {
    shell::PageCall call;
    call.arguments = json{{"label", std::move(label)}};
    return shell::read_arguments<LabelArgs>(call, "set_label");
  };
  const std::string head = "invalid args `label` for command `set_label`: ";
  auto fits = read_label("abcd");
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->label.value, "abcd");
  const std::vector<std::pair<json, std::string>> refused = {
      {"abcde", head + "the text is 5 bytes long, longer than the bound of 4 bytes"},
      // The bound counts bytes, not characters: three 2-byte letters.
      {"\u00e9\u00e9\u00e9", head + "the text is 6 bytes long, longer than the bound of 4 bytes"},
      {std::string("a\0b", 3), head + "the text holds a NUL character at byte 2, which cannot be shown"},
      {5, head + "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [label, expected] : refused) {
    auto r = read_label(label);
    ASSERT_FALSE(r.has_value()) << label.dump();
    EXPECT_EQ(r.error(), expected);
  }
}

// Nullable differs from optional: the key must be present, but its value may be null.
struct ThemeArgs {
  shell::Nullable<std::string> theme;
  static constexpr auto fields() { return std::tuple{shell::field("theme", &ThemeArgs::theme)}; }
};

TEST(ReadArguments, ANullableValueMustBeGivenAndMayBeNull) {
  auto read_theme = [](json arguments) {
    shell::PageCall call;
    call.arguments = std::move(arguments);
    return shell::read_arguments<ThemeArgs>(call, "set_theme");
  };
  auto dark = read_theme({{"theme", "dark"}});
  ASSERT_TRUE(dark.has_value()) << dark.error();
  EXPECT_EQ(dark->theme, std::optional<std::string>("dark"));
  auto none = read_theme({{"theme", nullptr}});
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->theme);
  EXPECT_EQ(read_theme(json::object()).error(),
            "invalid args `theme` for command `set_theme`: command set_theme missing required key theme");
  EXPECT_EQ(read_theme({{"theme", 1}}).error(),
            "invalid args `theme` for command `set_theme`: invalid type: integer `1`, expected a string");
  // Described as the page must send it: not optional.
  EXPECT_FALSE(shell::argument_members<ThemeArgs>()[0].optional);
}

// A name that checks itself against the call it came with: only a call under a service-wide
// scope may give one, as a path or an address checks itself against the call's scopes.
struct ScopedName {
  std::string name;
  static std::expected<ScopedName, std::string> from_argument(const json& v, const shell::PageCall& call) {
    if (!v.is_string()) return std::unexpected(shell::invalid_type_reason(v, "a name"));
    // With no service-wide scope set on the call, every name is refused, and the reason names the
    // call's document.
    if (!call.service_wide_scope)
      return std::unexpected("`" + v.get<std::string>() + "` is outside every scope of " + call.document);
    return ScopedName{v.get<std::string>()};
  }
};

struct OpenArgs {
  ScopedName name;
  std::optional<std::vector<ScopedName>> more;
  static constexpr auto fields() {
    return std::tuple{shell::field("name", &OpenArgs::name), shell::field("more", &OpenArgs::more)};
  }
};

TEST(ReadArguments, AValueThatChecksItselfAgainstTheCall) {
  shell::PageCall call;
  call.document = "doc-1";
  call.arguments = json{{"name", "a"}, {"more", {"b", "c"}}};
  EXPECT_EQ(shell::read_arguments<OpenArgs>(call, "open").error(),
            "invalid args `name` for command `open`: `a` is outside every scope of doc-1");
  // read_argument reads the single key "more" as one ScopedName, so the list held there is refused
  // as a sequence.
  EXPECT_EQ(shell::read_argument<ScopedName>(call, "open", "more").error(),
            "invalid args `more` for command `open`: invalid type: sequence, expected a name");

  // Only whether the pointer is set is checked here, so a default Scope is enough to let every
  // name through.
  const shell::Scope scope;
  call.service_wide_scope = &scope;
  auto read = shell::read_arguments<OpenArgs>(call, "open");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->name.name, "a");
  ASSERT_TRUE(read->more.has_value());
  ASSERT_EQ(read->more->size(), 2u);
  EXPECT_EQ(read->more->at(1).name, "c");
  EXPECT_EQ(shell::read_argument<ScopedName>(call, "open", "name")->name, "a");
  // An element that fails its own reader is named by its index in the path, more[1], with the
  // reason that reader gave.
  call.arguments = json{{"name", "a"}, {"more", {"b", 5}}};
  EXPECT_EQ(shell::read_arguments<OpenArgs>(call, "open").error(),
            "invalid args `more[1]` for command `open`: invalid type: integer `5`, expected a name");
}

// data is listed before rid, so with a bytes payload, data is filled first and rid is the first
// key left without a value.
struct Upload {
  shell::ResourceId rid = 0;
  shell::Bytes data;
  static constexpr auto fields() {
    return std::tuple{shell::field("data", &Upload::data), shell::field("rid", &Upload::rid)};
  }
};

TEST(ReadArguments, BytesFromThePayloadOrFromASequence) {
  shell::PageCall call;
  call.arguments = std::vector<std::uint8_t>{0, 255, 7};
  // The payload fills the bytes member; the other keys of a bytes call are missing values.
  auto r = shell::read_arguments<Upload>(call, "write");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `rid` for command `write`: command write expected a value for key rid but the IPC call used a bytes payload");

  // A JSON sequence of numbers also fills a Bytes member, as long as every number lies from 0 to
  // 255.
  call.arguments = json{{"data", {0, 255, 7}}, {"rid", 3}};
  r = shell::read_arguments<Upload>(call, "write");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->data.data, (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_EQ(r->rid, 3u);

  // 256 is one past the byte range, so it is refused, named by its index: data[1].
  call.arguments = json{{"data", {0, 256}}, {"rid", 3}};
  EXPECT_EQ(shell::read_arguments<Upload>(call, "write").error(),
            "invalid args `data[1]` for command `write`: invalid type: integer `256`, expected a whole number from 0 to 255");
}

// read_arguments copies a binary value and leaves the call able to be read again. take_arguments
// moves the bytes out, leaving an empty binary in the call. A whole bytes payload is moved out the
// same way.
TEST(ReadArguments, BytesBesideOtherArgumentsMoveIntoTheRecordWhenTheFrameworkReadsThem) {
  shell::PageCall call;
  call.arguments = json{{"data", json::binary({0, 255, 7})}, {"rid", 3}};
  // Reading leaves the call as it was, so that it can be read again...
  auto copied = shell::read_arguments<Upload>(call, "write");
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(copied->data.data, (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_EQ(std::get<json>(call.arguments)["data"].get_binary().size(), 3u);
  // ...but the framework's one reading takes the bytes rather than copying them.
  auto taken = shell::take_arguments<Upload>(call, "write");
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(taken->data.data, (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_EQ(taken->rid, 3u);
  EXPECT_TRUE(std::get<json>(call.arguments)["data"].get_binary().empty());

  struct Payload {
    shell::Bytes data;
    static constexpr auto fields() { return std::tuple{shell::field("data", &Payload::data)}; }
  };
  call.arguments = std::vector<std::uint8_t>{1, 2};
  EXPECT_EQ(shell::take_arguments<Payload>(call, "write")->data.data, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(call.arguments).empty());

  // Where a command expects a text, bytes are named as such.
  call.arguments = json{{"rid", json::binary({1})}};
  EXPECT_EQ(shell::read_arguments<Upload>(call, "write").error(),
            "invalid args `data` for command `write`: command write missing required key data");
  struct Text {
    std::string text;
    static constexpr auto fields() { return std::tuple{shell::field("text", &Text::text)}; }
  };
  call.arguments = json{{"text", json::binary({1})}};
  EXPECT_EQ(shell::read_arguments<Text>(call, "put").error(),
            "invalid args `text` for command `put`: invalid type: byte array, expected a string");
}

// Resource types are named by resource_kind, and that name appears in the text of a failed lookup.
struct Thing {
  static constexpr std::string_view resource_kind = "thing";
  int n = 0;
};
struct Other {
  static constexpr std::string_view resource_kind = "other";
};

// A Resource<Thing> member resolves its id through the call's app, webview label and document at
// reading time. Once read, it exposes the id and dereferences to the Thing.
struct UseThing {
  shell::Resource<Thing> rid;
  static constexpr auto fields() { return std::tuple{shell::field("rid", &UseThing::rid)}; }
};

// An id resolves only under the same webview and document that added it, and only as the kind it
// was added as. Every failed lookup uses one text without the "invalid args" prefix, so a page
// cannot tell another document's id from an id that does not exist.
TEST(ReadArguments, AResourceIdResolvesOnlyForTheDocumentThatHoldsIt) {
  auto app = std::make_shared<shell::App>();
  const auto thing = std::make_shared<Thing>(Thing{42});
  app->resources->open_document(shell::DocumentKey{"main", "doc-1"});
  const auto id = app->resources->add(shell::DocumentKey{"main", "doc-1"}, thing);
  const auto other = app->resources->add(shell::DocumentKey{"main", "doc-1"}, std::make_shared<Other>());

  auto read_as = [&](std::string webview, std::string document, json rid) {
    shell::PageCall call;
    call.app = app;
    call.webview_label = std::move(webview);
    call.document = std::move(document);
    call.arguments = json{{"rid", std::move(rid)}};
    return shell::read_arguments<UseThing>(call, "use");
  };
  auto mine = read_as("main", "doc-1", id);
  ASSERT_TRUE(mine.has_value()) << mine.error();
  EXPECT_EQ(mine->rid.id, id);
  EXPECT_EQ(mine->rid->n, 42);

  const std::string refused = "no thing is open under the resource id " + std::to_string(id);
  EXPECT_EQ(read_as("main", "doc-2", id).error(), refused);    // another document of the web view
  EXPECT_EQ(read_as("other", "doc-1", id).error(), refused);   // the same token in another web view
  EXPECT_EQ(read_as("main", "doc-1", other).error(), "no thing is open under the resource id " + std::to_string(other));
  EXPECT_EQ(read_as("main", "doc-1", 999).error(), "no thing is open under the resource id 999");
  // A string id is refused as a type error before any lookup happens, so this text does carry the
  // "invalid args" prefix.
  EXPECT_EQ(read_as("main", "doc-1", "1").error(),
            "invalid args `rid` for command `use`: invalid type: string, expected a resource id (a whole number from 0 to 2^53-1)");
}

// A service whose commands show each form of handler and each way of ending.
class Sample : public shell::Service {
 public:
  // The service name "sample" prefixes handler failures as "sample.<command>: ", but argument
  // rejections carry no such prefix.
  Sample() : Service("sample") {}
  std::span<const shell::CommandRow> commands() const override;

  // Counts the runs of "counted", from whichever thread the handler runs on.
  std::atomic<int> counted_calls{0};

  // What the ordered calls did, in the order they did it; "hold" waits until released.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<std::string> log;
};

struct TextArgs {
  std::string text;
  static constexpr auto fields() { return std::tuple{shell::field("text", &TextArgs::text)}; }
};

shell::CommandResult echo(shell::PageCall&, const TextArgs& a) { return a.text; }
shell::CommandResult where(shell::PageCall&, const shell::NoArguments&) {
  // Reports whether the handler ran as a task, which shows where its row placed it.
  return json{{"task", shell::on_task_thread()}};
}
shell::CommandResult bytes(shell::PageCall&, const shell::NoArguments&) {
  // Returns raw bytes, which a caller with a bytes channel receives as bytes and any other caller
  // receives as a sequence of numbers.
  return shell::Bytes{{0, 1, 2, 253, 254, 255}};
}
// Bytes that a task produces while they are read: `size` of them, or with `fail` a producer that
// fails after its first chunk.
struct StreamArgs {
  std::size_t size = 0;
  std::optional<bool> fail;
  static constexpr auto fields() {
    return std::tuple{shell::field("size", &StreamArgs::size), shell::field("fail", &StreamArgs::fail)};
  }
};
// Writes chunks of at most 1000 bytes, each byte equal to its position cast to uint8_t, which is
// the position modulo 256. A false result from write means the reader is gone, so the producer
// stops. With fail set, the producer stops after the first chunk (at is 0), so the text reads
// "after 1000 bytes".
asio::awaitable<void> produce(shell::ByteFeed feed, StreamArgs a) {
  for (std::size_t at = 0; at < a.size; at += 1000) {
    std::vector<std::uint8_t> chunk(std::min<std::size_t>(1000, a.size - at));
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(at + i);
    if (!co_await feed.write(std::move(chunk))) co_return;
    if (a.fail.value_or(false)) co_return feed.fail("the producer broke after " + std::to_string(at + 1000) + " bytes");
  }
  // finish is reached only when every chunk has been written, so a failed or abandoned stream
  // never finishes.
  feed.finish();
}
shell::CommandResult stream(shell::PageCall&, const StreamArgs& a) {
  // The pipe is told the total length except when the producer will fail, and it holds at most
  // 4096 bytes at once. Because of that bound, writes must wait for the reader.
  auto pipe = shell::make_byte_pipe(a.fail.value_or(false) ? std::nullopt : std::optional<std::uint64_t>(a.size), 4096);
  // The producer runs detached, so the handler can return the stream's source at once, before any
  // byte has been written.
  shell::start_detached_task(produce(std::move(pipe.feed), a));
  return shell::ByteStream{pipe.source};
}
shell::CommandResult refuse(shell::PageCall&, const TextArgs& a) { return std::unexpected("refused: " + a.text); }
shell::CommandResult throws(shell::PageCall&, const TextArgs& a) { throw std::runtime_error("it broke: " + a.text); }
// fatal_stop writes its text to stderr, and the call is still answered with that text.
shell::CommandResult stops(shell::PageCall&, const shell::NoArguments&) { shell::fatal_stop("a fatal stop"); }
shell::CommandResult exhausts(shell::PageCall&, const shell::NoArguments&) { throw std::bad_alloc(); }
// An argument whose reading finds no memory.
struct Exhausting {
  // Throws bad_alloc while the argument is being read, so the failure happens before the handler
  // could run.
  static std::expected<Exhausting, std::string> from_argument(const json&) { throw std::bad_alloc(); }
};
struct ExhaustingArgs {
  Exhausting value;
  static constexpr auto fields() { return std::tuple{shell::field("value", &ExhaustingArgs::value)}; }
};
shell::CommandResult never_runs(shell::PageCall&, const ExhaustingArgs&) { return json("ran"); }
asio::awaitable<shell::CommandResult> waits(shell::PageCall&, const TextArgs& a) {
  // The 1 ms timer makes the coroutine suspend, so the answer and any throw come after it resumes
  // on its executor.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  if (a.text == "throw") throw std::runtime_error("the coroutine broke");
  co_return json{{"text", a.text}, {"task", shell::on_task_thread()}, {"io", shell::on_io_thread()}};
}
// Answers from another thread, after the handler has returned.
void later(shell::PageCall&, const TextArgs& a, shell::PendingAnswer answer) {
  // The PendingAnswer moves into a detached thread, so the call is answered after the handler has
  // already returned.
  std::thread([text = a.text, answer = std::move(answer)]() mutable { answer("later " + text); }).detach();
}
// Forgets to answer.
void forgets(shell::PageCall&, const shell::NoArguments&, shell::PendingAnswer) {}
shell::CommandResult with_service(Sample& s, shell::PageCall&, const shell::NoArguments&) {
  return std::string(s.name());
}
shell::CommandResult counted(Sample& s, shell::PageCall&, const shell::NoArguments&) {
  ++s.counted_calls;
  return s.counted_calls.load();
}

// "hold" blocks until released is set, giving up after 20 seconds. "throw" fails before it is
// logged, so the log shows only the calls that succeeded, in the order they ran.
shell::CommandResult ordered(Sample& s, shell::PageCall&, const TextArgs& a) {
  std::unique_lock lock(s.mutex);
  if (a.text == "hold" && !s.changed.wait_for(lock, std::chrono::seconds(20), [&] { return s.released; }))
    return std::unexpected("never released");
  if (a.text == "throw") throw std::runtime_error("it broke");
  s.log.push_back(a.text);
  return a.text;
}

// Records whether it was read on the main thread. Bytes are costly to read (as an image file's).
struct ReadWhere {
  bool on_main = false, on_blocking = false;
  static std::expected<ReadWhere, std::string> from_argument(const json&) {
    return ReadWhere{shell::on_main_thread(), shell::on_blocking_thread()};
  }
  static bool costly_to_read(const json& v) { return v.is_binary(); }
};
struct WhereArgs {
  ReadWhere where;
  static constexpr auto fields() { return std::tuple{shell::field("where", &WhereArgs::where)}; }
};
shell::CommandResult read_where(shell::PageCall&, const WhereArgs& a) {
  return json{{"read_on_main", a.where.on_main}, {"blocking", shell::on_blocking_thread()}};
}
struct MaybeWhereArgs {
  std::optional<ReadWhere> where;
  static constexpr auto fields() { return std::tuple{shell::field("where", &MaybeWhereArgs::where)}; }
};
shell::CommandResult read_maybe_where(shell::PageCall&, const MaybeWhereArgs& a) {
  // A missing optional member is reported as not read on the main thread.
  return json{{"read_on_main", a.where && a.where->on_main}, {"handled_on_main", shell::on_main_thread()}};
}
asio::awaitable<shell::CommandResult> read_where_waits(shell::PageCall&, const WhereArgs& a) {
  co_return json{{"read_on_main", a.where.on_main},
                 {"read_on_blocking", a.where.on_blocking},
                 {"blocking", shell::on_blocking_thread()},
                 {"io", shell::on_io_thread()}};
}

// Each row binds a handler to a command name. A row without RunsOn runs as no task ("where_main"
// reports false). blocking_pool rows run as tasks, io_thread rows run as coroutines on the I/O
// thread, and Order::as_called orders a document's calls.
constexpr shell::CommandRow sample_rows[] = {
    shell::command<&echo>("echo"),
    shell::command<&where>("where_main"),
    shell::command<&where>("where_task", shell::RunsOn::blocking_pool),
    shell::command<&bytes>("bytes"),
    shell::command<&stream>("stream"),
    shell::command<&refuse>("refuse"),
    shell::command<&throws>("throws"),
    shell::command<&throws>("throws_in_task", shell::RunsOn::blocking_pool),
    shell::command<&stops>("stops"),
    shell::command<&exhausts>("exhausts"),
    shell::command<&exhausts>("exhausts_in_task", shell::RunsOn::blocking_pool),
    shell::command<&never_runs>("exhausts_reading"),
    shell::command<&never_runs>("exhausts_reading_in_task", shell::RunsOn::blocking_pool),
    shell::command<&waits>("waits", shell::RunsOn::io_thread),
    shell::command<&later>("later"),
    shell::command<&forgets>("forgets"),
    shell::command<&forgets>("forgets_in_task", shell::RunsOn::blocking_pool),
    shell::command<&counted>("counted"),
    shell::command<&with_service>("with_service"),
    shell::command<&read_where>("read_where"),
    shell::command<&read_where>("read_where_task", shell::RunsOn::blocking_pool),
    shell::command<&read_where_waits>("read_where_waits", shell::RunsOn::io_thread),
    shell::command<&ordered>("ordered", shell::RunsOn::blocking_pool, shell::Order::as_called),
    shell::command<&read_where>("read_where_ordered", shell::RunsOn::blocking_pool, shell::Order::as_called),
    shell::command<&read_maybe_where>("read_maybe_where"),
};
std::span<const shell::CommandRow> Sample::commands() const { return sample_rows; }

class Framework : public ::testing::Test {
 protected:
  // Sends one call through test_support::call_service with this test's caller, and returns the
  // single answer it got.
  Reply call(const std::string& command, json args = json::object()) {
    return test_support::call_service(*sample, command, std::move(args), caller);
  }

  std::shared_ptr<Sample> sample = std::make_shared<Sample>();
  // Each test gets its own App, so resources and call state do not leak between tests.
  Caller caller{std::make_shared<shell::App>()};
};

TEST_F(Framework, AnswersEachFormOnce) {
  EXPECT_EQ(call("echo", {{"text", "a \"quoted\"\n✓"}}), ok("a \"quoted\"\n✓"));
  // A missing argument is refused with the plain argument text, while refuse's own error is
  // prefixed "sample.refuse: ".
  EXPECT_EQ(call("echo"), failed("invalid args `text` for command `echo`: command echo missing required key text"));
  EXPECT_EQ(call("refuse", {{"text", "no"}}), failed("sample.refuse: refused: no"));
  EXPECT_EQ(call("counted"), ok(1));
  EXPECT_EQ(call("with_service"), ok("sample"));
  EXPECT_EQ(sample->counted_calls, 1);

  auto b = call("bytes");
  ASSERT_TRUE(b.bytes.has_value());
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(*b.bytes, (std::vector<std::uint8_t>{0, 1, 2, 253, 254, 255}));
  // Where the channel carries no bytes, they arrive as a sequence of numbers.
  caller.bytes_channel = false;
  EXPECT_EQ(call("bytes"), ok({0, 1, 2, 253, 254, 255}));
}

TEST_F(Framework, BytesThatATaskProducesAreReadAsTheyCome) {
  auto s = call("stream", {{"size", 100'000}});
  ASSERT_TRUE(s.ok) << s.value;
  // 100,000 bytes pass through a pipe that holds 4096 at a time, so the producer must wait for the
  // reader many times over.
  ASSERT_EQ(s.bytes->size(), 100'000u);  // through a pipe that holds 4096 at a time
  // Samples every 997th byte, a step that does not divide 256, so the checks land on many
  // different byte values. Each byte must equal its position modulo 256.
  for (std::size_t i = 0; i < s.bytes->size(); i += 997) EXPECT_EQ((*s.bytes)[i], static_cast<std::uint8_t>(i)) << i;

  // A producer's failure reaches the caller as its own text, without the "sample.stream" prefix.
  EXPECT_EQ(call("stream", {{"size", 100'000}, {"fail", true}}), failed("the producer broke after 1000 bytes"));
}

TEST_F(Framework, RowsRunWhereTheySay) {
  EXPECT_EQ(call("where_main"), ok({{"task", false}}));
  EXPECT_EQ(call("where_task"), ok({{"task", true}}));
  EXPECT_EQ(call("waits", {{"text", "x"}}), ok({{"text", "x"}, {"task", true}, {"io", true}}));
  RecordedCall nothing("plugin:sample|nothing", json::object(), caller);
  // An unknown command returns false and records no answer, so the bridge is left to reply on its
  // own.
  EXPECT_FALSE(sample->handle_command("nothing", std::move(nothing.call)));
  EXPECT_EQ(nothing.answers().size(), 0u);  // not taken, not answered: the bridge gives the text
}

// A row that holds its thread runs on the blocking pool, and a coroutine on the I/O thread. The
// arguments of a row off the main thread are read on the main thread, where a rejection answers
// at once, unless they are large: then on the blocking pool, never on the I/O thread.
TEST_F(Framework, RowsOffTheMainThreadRunOnTheirThreadAndReadLargeArgumentsOnTheBlockingPool) {
  shell::mark_main_thread();
  const json small = {{"where", 1}};
  // A filler of exactly large_arguments characters is enough, together with the "where" key, to
  // count as large.
  const json large = {{"where", 1}, {"filler", std::string(shell::large_arguments, 'x')}};
  const std::tuple<std::string, json, Reply> cases[] = {
      {"read_where", large, ok({{"read_on_main", true}, {"blocking", false}})},
      {"read_where_task", small, ok({{"read_on_main", true}, {"blocking", true}})},
      {"read_where_task", large, ok({{"read_on_main", false}, {"blocking", true}})},
      {"read_where_waits", small, ok({{"read_on_main", true}, {"read_on_blocking", false}, {"blocking", false}, {"io", true}})},
      {"read_where_ordered", small, ok({{"read_on_main", true}, {"blocking", true}})},
      {"read_where_ordered", large, ok({{"read_on_main", false}, {"blocking", true}})},
      {"read_where_waits", large, ok({{"read_on_main", false}, {"read_on_blocking", true}, {"blocking", false}, {"io", true}})},
      {"read_where_task", without(large, "where"),
       failed("invalid args `where` for command `read_where_task`: command read_where_task missing required key where")},
      {"read_where_waits", without(large, "where"),
       failed("invalid args `where` for command `read_where_waits`: command read_where_waits missing required key where")},
  };
  for (const auto& [command, args, answer] : cases)
    EXPECT_EQ(call(command, args), answer) << command << " " << args.dump().size();
}

// Ordered rows of one document run one after another in the order the calls came, whatever one
// of them takes or however it ends; another document's do not wait for them.
TEST_F(Framework, OrderedRowsOfOneDocumentRunInTheOrderTheyCame) {
  // Each call keeps its RecordedCall alive on the heap, so its answer can be waited for after
  // handle_command has taken the call.
  auto start = [&](std::string text, std::string document) {
    auto recorded = std::make_unique<RecordedCall>("plugin:sample|ordered", json{{"text", text}},
                                                   Caller{caller.app, "main", std::move(document)});
    EXPECT_TRUE(sample->handle_command("ordered", std::move(recorded->call)));
    return recorded;
  };
  std::vector<std::unique_ptr<RecordedCall>> first;
  // All five calls come from doc-1 and queue behind "hold", which blocks until it is released.
  for (const char* text : {"hold", "one", "throw", "two", "three"}) first.push_back(start(text, "doc-1"));
  auto other = start("other", "doc-2");
  // doc-2's call is answered while doc-1's are still held, so ordering never spans documents.
  EXPECT_EQ(other->wait_answer(), ok("other"));
  for (const auto& c : first) EXPECT_TRUE(c->answers().empty());
  {
    std::lock_guard lock(sample->mutex);
    sample->released = true;
    sample->changed.notify_all();
  }
  // The "throw" call fails in its own place in the order, and the calls after it still run and
  // succeed.
  const Reply expected[] = {ok("hold"), ok("one"), failed("sample.ordered: it broke"), ok("two"), ok("three")};
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i]->wait_answer(), expected[i]) << i;
  {
    std::lock_guard lock(sample->mutex);
    // "other" ran first, and "throw" is absent because it threw before being logged.
    EXPECT_EQ(sample->log, (std::vector<std::string>{"other", "hold", "one", "two", "three"}));
  }
  // Nothing is kept for a document once its calls are done (the last one lets go just after it answered).
  for (int i = 0; i < 20000 && sample->call_order().busy_documents() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sample->call_order().busy_documents(), 0u);
}

// The calls of one document to one service that wait to run are bounded in number and in the
// bytes of their messages: past either, a call is refused at once; one larger than the byte
// bound alone runs; another document's calls are not counted with them.
TEST_F(Framework, CallsWaitingToRunAreBoundedPerDocument) {
  // Limits are 3 waiting calls and 1000 waiting bytes for each document of this service.
  sample->waiting_calls().set_limits({3, 1000});
  std::vector<std::unique_ptr<RecordedCall>> calls;
  // Each call records its size in message_bytes, the figure counted against the byte limit.
  auto start = [&](std::string text, std::uint64_t bytes = 0, std::string document = "doc-1") {
    calls.push_back(std::make_unique<RecordedCall>("plugin:sample|ordered", json{{"text", text}},
                                                   Caller{caller.app, "main", std::move(document)}));
    calls.back()->call.message_bytes = bytes;
    EXPECT_TRUE(sample->handle_command("ordered", std::move(calls.back()->call)));
    return calls.back().get();
  };
  auto waiting = [&] { return sample->waiting_calls().held_by(shell::DocumentKey{"main", "doc-1"}); };
  auto release = [&](bool released) {
    std::lock_guard lock(sample->mutex);
    sample->released = released;
    sample->changed.notify_all();
  };
  // Runs, and holds the document's later calls behind it.
  auto hold = [&] {
    start("hold");
    for (int i = 0; i < 20000 && waiting().items > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(waiting().items, 0u);
  };
  const std::string refused = "sample.ordered: ";
  const std::string await = "; await some of them before making more";

  hold();
  for (const char* text : {"one", "two", "three"}) start(text);
  // The three calls waiting behind "hold" reach the limit of 3, so a fourth is refused at once,
  // with only_answer rather than a wait.
  EXPECT_EQ(start("four")->only_answer(),
            failed(refused + "3 calls of this page to the sample service wait to run already, the most that may wait" + await));
  EXPECT_EQ(start("other", 0, "doc-2")->wait_answer(), ok("other"));
  release(true);
  // The running "hold" and the three waiting calls all succeed once released.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(calls[i]->wait_answer().value_or(Reply{}).ok) << i;
  for (int i = 0; i < 20000 && waiting().items > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // With the item limit raised, only the byte limit can refuse a call.
  sample->waiting_calls().set_limits({10, 1000});
  release(false);
  calls.clear();
  hold();
  start("a", 600);
  // 600 + 400 = 1000 bytes is exactly the bound, so the call is allowed, but one more byte would
  // make 1001 and is refused.
  start("b", 400);  // at the bound
  EXPECT_EQ(start("c", 1)->only_answer(),
            failed(refused +
                   "the calls of this page to the sample service that wait to run hold 1000 bytes, and this "
                   "call's 1 more would pass the 1000 bytes that may wait" +
                   await));
  release(true);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(calls[i]->wait_answer().value_or(Reply{}).ok) << i;
  for (int i = 0; i < 20000 && waiting().items > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  release(false);
  calls.clear();
  hold();
  // 5000 bytes exceed the bound, but nothing else waits, so the call is accepted. A 1-byte call
  // behind it would make 5001 and is refused.
  start("large", 5000);  // alone: it waits
  EXPECT_FALSE(start("small", 1)->only_answer().ok);
  release(true);
  // calls[0] is "hold", so calls[1] is the large call.
  EXPECT_EQ(calls[1]->wait_answer(), ok("large"));
}

// Arguments that are costly to read are read on the blocking pool whatever their size; a
// main-thread row then runs on the main thread once they are.
TEST_F(Framework, CostlyArgumentsAreNeverReadOnTheMainThread) {
  shell::mark_main_thread();
  // A binary value is costly to read, so even these three bytes are read on the blocking pool.
  const json costly = {{"where", json::binary({1, 2, 3})}};
  EXPECT_EQ(call("read_where_task", costly), ok({{"read_on_main", false}, {"blocking", true}}));
  EXPECT_EQ(call("read_where_waits", costly), ok({{"read_on_main", false}, {"read_on_blocking", true}, {"blocking", false}, {"io", true}}));

  const std::pair<json, Reply> main_row[] = {
      {costly, ok({{"read_on_main", false}, {"handled_on_main", true}})},  // an optional member too
      {{{"where", 1}}, ok({{"read_on_main", true}, {"handled_on_main", true}})},
  };
  for (const auto& [args, answer] : main_row) {
    RecordedCall recorded("plugin:sample|read_maybe_where", args, caller);
    ASSERT_TRUE(sample->handle_command("read_maybe_where", std::move(recorded.call)));
    // The handler waits for the main thread's queue.
    for (int i = 0; i < 30'000 && recorded.answers().empty(); ++i) {
      shell::run_main_queue();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(recorded.only_answer(), answer) << args.dump();
  }
}

// With a limit of 100, the cases agree with a count of each key's bytes plus one for each value
// and the bytes of its text. Containers add nothing. For example, key "a" (1), its value (1) and
// 98 characters make 100, which is not larger, while 99 characters make 101. A bytes payload
// counts its bytes.
TEST(LargeArguments, CountTextsAndValuesUpToTheLimit) {
  const std::size_t limit = 100;
  const std::pair<shell::CallArguments, bool> cases[] = {
      {json::object(), false},
      {json{{"a", std::string(98, 'x')}}, false},  // one value, its key and its text
      {json{{"a", std::string(99, 'x')}}, true},
      {json{{std::string(99, 'k'), 1}}, false},  // a key counts its text too
      {json{{std::string(100, 'k'), 1}}, true},
      {json::array({json::array({json::array({std::string(101, 'x')})})}), true},
      {json(std::vector<int>(100, 0)), false},
      {json(std::vector<int>(101, 0)), true},
      {json(std::vector<int>(1000000, 0)), true},
      {std::vector<std::uint8_t>(100), false},
      {std::vector<std::uint8_t>(101), true},
  };
  for (const auto& [arguments, larger] : cases)
    EXPECT_EQ(shell::arguments_larger_than(arguments, limit), larger)
        << (std::holds_alternative<json>(arguments) ? std::get<json>(arguments).dump().substr(0, 40) : "bytes");
}

// Each failure is answered with the service and command prefix. This covers a handler's throw on
// either thread, a coroutine's throw, a fatal stop (also written to stderr), and a PendingAnswer
// dropped on the main thread or on the pool. An answer from a later thread succeeds normally.
TEST_F(Framework, FailuresOfHandlersAndTasksAreAnswered) {
  EXPECT_EQ(call("throws", {{"text", "x"}}), failed("sample.throws: it broke: x"));
  EXPECT_EQ(call("throws_in_task", {{"text", "y"}}), failed("sample.throws_in_task: it broke: y"));
  EXPECT_EQ(call("waits", {{"text", "throw"}}), failed("sample.waits: the coroutine broke"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("stops"), failed("sample.stops: a fatal stop"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("a fatal stop"), std::string::npos);
  EXPECT_EQ(call("later", {{"text", "z"}}), ok("later z"));
  EXPECT_EQ(call("forgets"), failed("sample.forgets: the command ended without an answer"));
  EXPECT_EQ(call("forgets_in_task"), failed("sample.forgets_in_task: the command ended without an answer"));
  // No memory for one call's work: that call is refused, on the main thread and on the pools.
  for (const auto* command : {"exhausts", "exhausts_in_task", "exhausts_reading", "exhausts_reading_in_task"})
    EXPECT_EQ(call(command, {{"value", std::string(shell::large_arguments + 1, 'v')}}), failed("sample." + std::string(command) + ": " + shell::out_of_memory_text))
        << command;
}

TEST_F(Framework, ATaskThatNeverRunsStillAnswers) {
  // The frame of a task that the runner drops without running it (as a stopped runner does)
  // holds the answer, which goes with it.
  RecordedCall recorded("plugin:sample|where_task", json::object(), caller);
  {
    auto slot = recorded.call.responder;
    // The task is created and destroyed without ever running. The PendingAnswer held in its frame
    // answers when dropped. The text is prefixed "where_task" with no service name, because that
    // is the name given to the PendingAnswer.
    auto task = shell::service_detail::run_task<&where>(sample, sample.get(), std::move(recorded.call),
                                                        shell::NoArguments{}, shell::PendingAnswer(slot, "where_task"));
  }
  EXPECT_EQ(recorded.only_answer(), failed("where_task: the command ended without an answer"));
}

TEST(PendingAnswer, OnlyTheFirstAnswerCounts) {
  RecordedCall recorded("plugin:x|y");
  shell::PageCall& call = recorded.call;
  // Two PendingAnswers over one slot show that the slot, not the object, decides what counts.
  shell::PendingAnswer a(call.responder, "y");
  shell::PendingAnswer moved = std::move(a);
  // The moved-to object answers first, so 1 is recorded. The answers of 2 and then 3 find the slot
  // already settled.
  moved(json(1));
  moved(json(2));
  shell::answer_page_call(call, json(3));
  // Replacing moved drops a PendingAnswer that never answered, but the slot is already settled, so
  // no second answer is recorded.
  moved = shell::PendingAnswer(call.responder, "y");  // dropped unanswered: the slot is already empty
  moved = shell::PendingAnswer();
  EXPECT_EQ(recorded.answers().size(), 1u);
  EXPECT_EQ(recorded.answers().at(0).value, 1);
}

}  // namespace
