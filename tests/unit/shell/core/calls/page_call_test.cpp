/*
 * Checks the call-level helpers of the page bridge: reading one named string argument from a
 * call's JSON or bytes payload, handing back the caller's application, and turning a command
 * result into the single (ok, JSON text) answer that a call's responder receives. Each test builds
 * a PageCall, either directly or through RecordedCall, whose responder records what it is given,
 * and the got helper reads those answers back. The responder-slot tests show that the first settle
 * wins. Every later answer then finds the slot empty, whether it comes from this thread or from
 * eight racing threads.
 */
#include "shell/core/calls/page_call.hpp"
#include "shell/core/calls/arguments.hpp"

#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using shell::PageCall;

// A call whose arguments reached the bridge as this JSON text.
PageCall call_with(std::string_view args_json) {
  // Only the command and arguments are set, so the call can be read but carries no application and
  // no responder of its own.
  PageCall call;
  call.command = "get_env_var";
  // parse throws on malformed text, so every case handed to this helper must be valid JSON, even
  // when its shape is the wrong one for the command.
  call.arguments = nlohmann::json::parse(args_json);
  return call;
}

// Builds the full rejection text: the fixed prefix naming key and command, then the reason. For
// example, rejection("x") gives "invalid args `name` for command `get_env_var`: x".
std::string rejection(std::string_view reason) {
  return "invalid args `name` for command `get_env_var`: " + std::string(reason);
}

// Each case pairs argument JSON with either the text expected back (second is true) or the exact
// rejection (second is false). Any value that is not an object, and any object whose key differs
// only in case, reads as the key missing. A present key of the wrong kind names that kind, with
// scalars shown by value. The largest unsigned 64-bit value still reads as an integer, while one
// more becomes floating point in shortest round-trip form. 5.0 and 1e3 keep a ".0", 1e16 and
// 0.000001 switch to exponent form, and 0.00001 stays plain.
TEST(TakeCallArgument, TextsAndRejections) {
  const std::string missing = rejection("command get_env_var missing required key name");
  auto type = [](std::string_view kind) { return rejection("invalid type: " + std::string(kind) + ", expected a string"); };
  const std::vector<std::pair<std::string, std::pair<std::string, bool>>> cases = {
      {R"({"name":"HOME"})", {"HOME", true}},
      {R"({"name":""})", {"", true}},
      {R"({"name":"a\"b\\c\u2028","foo":1,"app":2})", {"a\"b\\c\u2028", true}},
      {R"({})", {missing, false}},
      {R"({"Name":"HOME"})", {missing, false}},
      {R"("name")", {missing, false}},
      {R"(5)", {missing, false}},
      {R"(true)", {missing, false}},
      {R"(["name"])", {missing, false}},
      {R"(null)", {missing, false}},
      {R"({"name":null})", {type("null"), false}},
      {R"({"name":true})", {type("boolean `true`"), false}},
      {R"({"name":false})", {type("boolean `false`"), false}},
      {R"({"name":5})", {type("integer `5`"), false}},
      {R"({"name":-5})", {type("integer `-5`"), false}},
      {R"({"name":18446744073709551615})", {type("integer `18446744073709551615`"), false}},
      {R"({"name":-9223372036854775808})", {type("integer `-9223372036854775808`"), false}},
      {R"({"name":1.5})", {type("floating point `1.5`"), false}},
      {R"({"name":5.0})", {type("floating point `5.0`"), false}},
      {R"({"name":1e3})", {type("floating point `1000.0`"), false}},
      {R"({"name":0.25})", {type("floating point `0.25`"), false}},
      {R"({"name":18446744073709551616})", {type("floating point `1.8446744073709552e19`"), false}},
      {R"({"name":-9223372036854775809})", {type("floating point `-9.223372036854776e18`"), false}},
      {R"({"name":1e16})", {type("floating point `1e16`"), false}},
      {R"({"name":9999999999999998.0})", {type("floating point `9999999999999998.0`"), false}},
      {R"({"name":2.5e-7})", {type("floating point `2.5e-7`"), false}},
      {R"({"name":0.00001})", {type("floating point `0.00001`"), false}},
      {R"({"name":0.000001})", {type("floating point `1e-6`"), false}},
      {R"({"name":-0.0})", {type("floating point `-0.0`"), false}},
      {R"({"name":123456.789})", {type("floating point `123456.789`"), false}},
      {R"({"name":1.7976931348623157e308})", {type("floating point `1.7976931348623157e308`"), false}},
      {R"({"name":5e-324})", {type("floating point `5e-324`"), false}},
      {R"({"name":[]})", {type("sequence"), false}},
      {R"({"name":{"a":1}})", {type("map"), false}},
  };
  // Every case runs against a fresh call, so no case sees what an earlier reading did.
  for (const auto& [args, want] : cases) {
    auto call = call_with(args);
    auto got = shell::take_call_argument(call, "get_env_var", "name");
    if (want.second) {
      // gtest builds the streamed message only when the assertion fails, so got.error() is reached
      // only when there is an error to show.
      ASSERT_TRUE(got.has_value()) << args << ": " << got.error();
      EXPECT_EQ(*got, want.first) << args;
    } else {
      ASSERT_FALSE(got.has_value()) << args;
      EXPECT_EQ(got.error(), want.first) << args;
    }
  }
}

// A bytes payload has no keys, so any key is refused with a text naming the bytes payload. Reading
// a JSON key twice gives the same text both times, and the arguments still equal the parsed input
// afterwards. The reading therefore leaves the call unchanged.
TEST(TakeCallArgument, BytesPayloadRejectsEveryKeyAndReadingChangesNothing) {
  PageCall bytes;
  bytes.arguments = std::vector<std::uint8_t>{'{', '}'};
  EXPECT_EQ(shell::take_call_argument(bytes, "download_file", "url").error(),
            "invalid args `url` for command `download_file`: command download_file expected a value for key url "
            "but the IPC call used a bytes payload");

  auto call = call_with(R"({"url":"https://a/b","savePath":"/tmp"})");
  EXPECT_EQ(shell::take_call_argument(call, "download_file", "url").value(), "https://a/b");
  EXPECT_EQ(shell::take_call_argument(call, "download_file", "url").value(), "https://a/b");
  EXPECT_EQ(std::get<nlohmann::json>(call.arguments), nlohmann::json::parse(R"({"url":"https://a/b","savePath":"/tmp"})"));
}

// The handle comes from call.app, so an "app" key in the arguments has no say in which application
// is returned.
TEST(TakeApplicationHandle, IsTheCallersApplicationWhateverTheArgumentsHold) {
  auto call = call_with(R"({"app":"something else"})");
  call.app = std::make_shared<shell::App>();
  EXPECT_EQ(shell::take_application_handle(call, "download_file", "app"), call.app);
}

// The answers a call's responder received, in order, as (ok, JSON text).
std::vector<std::pair<bool, std::string>> got(const test_support::RecordedCall& recorded) {
  std::vector<std::pair<bool, std::string>> out;
  for (const auto& a : recorded.answers()) out.emplace_back(a.ok, a.text);
  return out;
}

// Strings come back JSON-quoted. uint16 values come back as bare numbers across their whole range,
// 0 to 65535. A JSON null comes back as null. An unexpected result comes back with ok false and
// its message as a JSON string.
TEST(AnswerPageCall, Forms) {
  // Mixes characters that JSON must escape (quote, backslash, newline, tab, control 0x01) with
  // ones it may leave raw (DEL, é, U+2028, an astral emoji). The expected text for it is whatever
  // nlohmann::json's own dump produces.
  const std::string tricky = "quote \" backslash \\ line\nbreak tab\t \x01 \x7f é \u2028 \U0001F600";
  struct Case {
    shell::CommandResult answer;
    bool ok;
    std::string json;
  };
  const std::vector<Case> cases = {
      {std::string("plain"), true, "\"plain\""},
      {tricky, true, nlohmann::json(tricky).dump()},
      {std::uint16_t{8080}, true, "8080"},
      {std::uint16_t{0}, true, "0"},
      {std::uint16_t{65535}, true, "65535"},
      {nlohmann::json(nullptr), true, "null"},
      {std::unexpected(std::string("no such variable")), false, "\"no such variable\""},
  };
  for (const auto& c : cases) {
    // A fresh RecordedCall per case, so each answer is counted alone and the size check of 1 holds
    // per case.
    test_support::RecordedCall a;
    PageCall& call = a.call;
    shell::answer_page_call(call, c.answer);
    ASSERT_EQ(got(a).size(), 1u);
    EXPECT_EQ(got(a)[0], std::make_pair(c.ok, c.json));
  }
  // The page reads back the identical text.
  test_support::RecordedCall a;
  PageCall& call = a.call;
  shell::answer_page_call(call, tricky);
  // Parsing the answer back gives the original string, so no character was lost or altered on the
  // way.
  EXPECT_EQ(nlohmann::json::parse(got(a).at(0).second).get<std::string>(), tricky);
  // Escapes as JSON requires and no more: U+2028 and DEL stay as they are.
  EXPECT_NE(got(a)[0].second.find("\\u0001"), std::string::npos);
  EXPECT_NE(got(a)[0].second.find("\u2028"), std::string::npos);
  EXPECT_NE(got(a)[0].second.find('\x7f'), std::string::npos);
}

// The test checks only that exactly one answer arrives and that it parses as JSON, not what the
// invalid bytes were turned into.
TEST(AnswerPageCall, TextThatIsNotUtf8IsAnsweredNotThrown) {
  test_support::RecordedCall a;
  PageCall& call = a.call;
  EXPECT_NO_THROW(shell::answer_page_call(call, std::string("bad \xff\xfe end")));
  ASSERT_EQ(got(a).size(), 1u);
  EXPECT_TRUE(nlohmann::json::accept(got(a)[0].second));
}

// The object was built with "b" before "a", but the text lists "a" first, because nlohmann::json's
// default object keeps its keys sorted.
TEST(AnswerPageCall, JsonValuesForPageServices) {
  test_support::RecordedCall a;
  PageCall& call = a.call;
  shell::answer_page_call(call, nlohmann::json{{"b", 1}, {"a", {1.5, nullptr}}});
  ASSERT_EQ(got(a).size(), 1u);
  EXPECT_EQ(got(a)[0], std::make_pair(true, std::string(R"({"a":[1.5,null],"b":1})")));
}

// answered() flips on the first answer. A direct settle afterwards returns false, and a second
// answer_page_call adds nothing, so the recorded text stays the first one, "null".
TEST(ResponderSlot, TheFirstAnswerSettlesTheCallAndLaterOnesFindItEmpty) {
  test_support::RecordedCall a;
  PageCall& call = a.call;
  // A copy of the shared responder handle, as the bridge would hold one, sees the same settled
  // state as call.responder.
  auto bridge_handle = call.responder;
  EXPECT_FALSE(bridge_handle->answered());
  shell::answer_page_call(call, nullptr);
  EXPECT_TRUE(bridge_handle->answered());
  EXPECT_FALSE(bridge_handle->settle(false, "\"late\""));
  shell::answer_page_call(call, std::unexpected(std::string("again")));
  ASSERT_EQ(got(a).size(), 1u);
  EXPECT_EQ(got(a)[0].second, "null");

  // A call with no responder must absorb an answer without throwing.
  PageCall unanswerable;  // no responder at all
  EXPECT_NO_THROW(shell::answer_page_call(unanswerable, nullptr));
}

// Eight threads race to settle one slot. Exactly one settle returns true, and the delivery
// callback runs exactly once.
TEST(ResponderSlot, AnswersFromManyThreadsSettleOnce) {
  std::atomic<int> delivered{0};
  // delivered counts how many times the slot hands an answer on, independently of what settle
  // returns.
  auto slot = std::make_shared<shell::ResponderSlot>([&](bool, std::string) { ++delivered; });
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (slot->settle(true, "null")) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_EQ(won.load(), 1);
}

}  // namespace
