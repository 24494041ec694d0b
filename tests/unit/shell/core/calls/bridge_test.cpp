/*
 * Checks shell::Bridge in two layers: parse_bridge_message turning a page's text into a
 * BridgeMessage, and handle_message admitting, routing and answering whole calls. The fixture
 * builds an App with an event broadcaster, the built-in services, two fake plug-ins and a
 * dispatcher for application commands. The bridge is built on that App and a test gate. Messages
 * go through handle_message with a reply callback, and each test reads what came back as [ok,
 * value]. Byte transfers in both directions run through the App's tickets: take_piece,
 * piece_received and start. A document's resources and held bytes are checked through
 * app->resources and the ticket budget.
 */
#include "shell/core/calls/bridge.hpp"
#include "shell/core/bytes/json_text.hpp"
#include "shell/core/bytes/byte_upload.hpp"

#include "tests/unit/shell/core/calls/gate_fixture.hpp"
#include "shell/acl/scope_value.hpp"
#include "shell/core/calls/events.hpp"
#include "shell/core/calls/plugin.hpp"
#include "shell/core/calls/service.hpp"
#include "shell/services/builtin_services.hpp"
#include "tests/support/nested_json.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <optional>
#include <thread>

namespace {

using nlohmann::json;

// A main-frame call in the shape a page sends: command, frame address, the main flag and the
// arguments, which are an empty object unless given.
std::string message(std::string_view cmd, std::string_view url, json args = json::object()) {
  return json{{"cmd", cmd}, {"url", url}, {"main", true}, {"args", std::move(args)}}.dump();
}

using nested_json::text;

// A message whose arguments exceed shell::max_arguments_depth still parses. Its command, address
// and frame are kept, its arguments become an empty object and the flag is set, so the call can be
// refused later, after admission.
TEST(BridgeMessage, ArgumentsNestedTooDeepAreMarkedNotRead) {
  // The message's own object is one level; its arguments may nest max_arguments_depth more.
  constexpr auto bound = shell::max_arguments_depth;
  // text(bound) nests bound levels as the arguments, so with the message's own object the whole
  // text is bound + 1 levels deep: the deepest that is not flagged.
  auto edge = shell::parse_bridge_message(R"({"cmd":"c","url":"u","args":)" + text(bound) + "}");
  ASSERT_TRUE(edge.has_value()) << edge.error();
  EXPECT_FALSE(edge->arguments_too_deep);

  // The args object plus depth - 1 levels inside "x" come to depth levels of arguments. A million
  // levels shows the measure copes with texts far past the bound.
  for (std::size_t depth : {bound + 1, std::size_t{1'000'000}}) {
    auto m = shell::parse_bridge_message(R"({"cmd":"c","url":"u","main":false,"args":{"x":)" +
                                         text(depth - 1) + R"(,"y":"z"}})");
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_TRUE(m->arguments_too_deep);
    EXPECT_EQ(m->command, "c");
    EXPECT_EQ(m->frame_address, "u");
    EXPECT_FALSE(m->main_frame);
    EXPECT_EQ(std::get<json>(m->arguments), json::object());
  }
  // Deep where the command name belongs: a message without one.
  auto no_name = shell::parse_bridge_message(R"({"cmd":)" + text(1'000'000) + R"(,"url":"u"})");
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(no_name.error(), "the message has no command name");
}

TEST(BridgeMessage, Reading) {
  // The frame is a sub-frame here ("main":false), and the argument is written as a floating-point
  // number.
  auto m = shell::parse_bridge_message(R"({"cmd":"get_env_var","url":"app://localhost/","main":false,"args":{"name":5.0}})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->command, "get_env_var");
  EXPECT_EQ(m->frame_address, "app://localhost/");
  EXPECT_FALSE(m->main_frame);
  // How the number was written survives: the argument rejection must say "floating point".
  EXPECT_TRUE(std::get<json>(m->arguments)["name"].is_number_float());

  // A note carries no command: "gone" says the document named by "doc" has left, and the main flag
  // is read just as it is for calls.
  auto noted = shell::parse_bridge_message(R"({"note":"gone","url":"u","main":false,"doc":"d1"})");
  ASSERT_TRUE(noted.has_value()) << noted.error();
  EXPECT_EQ(noted->note, shell::BridgeMessage::Note::gone);
  EXPECT_EQ(noted->document, "d1");
  EXPECT_FALSE(noted->main_frame);
  // Command messages can also name their document through "doc".
  EXPECT_EQ(shell::parse_bridge_message(R"({"cmd":"c","url":"u","doc":"d3"})")->document, "d3");

  // With no "args" the arguments are an empty object, and with no "main" the frame counts as the
  // main one.
  auto none = shell::parse_bridge_message(R"({"cmd":"c","url":"u"})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(std::get<json>(none->arguments), json::object());
  EXPECT_TRUE(none->main_frame);

  // Refused in turn: an empty text, a non-object, cut-off JSON, no command, a non-string command,
  // no address, an unknown note kind, and a non-string document.
  for (auto bad : {"", "[]", "{", R"({"url":"u"})", R"({"cmd":5,"url":"u"})", R"({"cmd":"c"})",
                   R"({"note":"born","url":"u","doc":"d"})", R"({"cmd":"c","url":"u","doc":5})"})
    EXPECT_FALSE(shell::parse_bridge_message(bad).has_value()) << bad;
}

// Each part is [path, length] or [path, length, base64]. Its path of keys and indexes leads from
// the arguments to a null placeholder, and that null becomes an empty binary value until the
// part's bytes arrive.
TEST(BridgeMessage, ByteParts) {
  // Bytes beside other arguments: each part's place holds an empty byte value until they come.
  auto beside = shell::parse_bridge_message(
      R"({"cmd":"c","url":"u","args":{"rid":1,"data":null,"list":[null,"x"]},"parts":[[["data"],2],[["list",0],0]]})");
  ASSERT_TRUE(beside.has_value()) << beside.error();
  EXPECT_EQ(std::get<json>(beside->arguments),
            json({{"rid", 1}, {"data", json::binary({})}, {"list", {json::binary({}), "x"}}}));
  // Parts still waiting for bytes are kept in the order given, each with its path and announced
  // length.
  ASSERT_EQ(beside->parts.size(), 2u);
  EXPECT_EQ(beside->parts[0].path, std::vector<json>{"data"});
  EXPECT_EQ(beside->parts[0].length, 2u);
  EXPECT_EQ(beside->parts[1].path, (std::vector<json>{"list", 0}));
  EXPECT_EQ(beside->parts[1].length, 0u);

  // Bytes as the arguments themselves.
  auto raw = shell::parse_bridge_message(R"({"cmd":"c","url":"u","parts":[[[],3]]})");
  ASSERT_TRUE(raw.has_value()) << raw.error();
  EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(raw->arguments));
  EXPECT_EQ(raw->parts.size(), 1u);

  // Small bytes inline: in place at once, nothing to wait for.
  auto small = shell::parse_bridge_message(
      R"({"cmd":"c","url":"u","args":{"d":null,"e":[null]},"parts":[[["d"],3,"AQID"],[["e",0],0,""]]})");
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_EQ(std::get<json>(small->arguments), json({{"d", json::binary({1, 2, 3})}, {"e", {json::binary({})}}}));
  // Inline parts are filled in while the message is read and are left out of parts, so a message
  // with only inline parts waits for nothing.
  EXPECT_TRUE(small->parts.empty());
  auto small_raw = shell::parse_bridge_message(R"({"cmd":"c","url":"u","parts":[[[],2,"AP8="]]})");
  ASSERT_TRUE(small_raw.has_value()) << small_raw.error();
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(small_raw->arguments), (std::vector<std::uint8_t>{0, 255}));

  const std::string head = R"({"cmd":"c","url":"u",)";
  // Errors name the part by its place in the list, counting from 0.
  const std::string shape = "the message's byte part 0 is not [path, length]";
  // An empty list is refused like a non-list. A path must end at a null: a number, a missing key,
  // an index past the end, or a string used as a list index has no place. Two parts cannot share
  // one place, because the first fills it. Inline base64 must decode to exactly the stated length.
  // Here a part without bytes after an inline one is refused.
  const std::pair<std::string, std::string> cases[] = {
      {R"("parts":5})", "the message's byte parts are not a list"},
      {R"("parts":[]})", "the message's byte parts are not a list"},
      {R"("args":{"d":null},"parts":[[["d"],-1]]})", shape},
      {R"("args":{"d":null},"parts":[[["d"],1.5]]})", shape},
      {R"("args":{"d":null},"parts":[[["d"],9007199254740992]]})", shape},  // beyond what a page's number holds
      {R"("args":{"d":null},"parts":[[["d"]]]})", shape},
      {R"("args":{"d":null},"parts":[["d",1]]})", shape},
      {R"("args":{"d":null},"parts":[[[true],1]]})", "the message's byte part 0 has a path of other than keys and indexes"},
      {R"("args":{"d":1},"parts":[[["d"],1]]})", "the message's byte part 0 has no place in the arguments"},
      {R"("args":{},"parts":[[["d"],1]]})", "the message's byte part 0 has no place in the arguments"},
      {R"("args":{"d":null},"parts":[[["d"],1],[["d"],1]]})", "the message's byte part 1 has no place in the arguments"},
      {R"("args":{"l":[null]},"parts":[[["l",1],1]]})", "the message's byte part 0 has no place in the arguments"},
      {R"("args":{"l":[null]},"parts":[[["l","0"],1]]})", "the message's byte part 0 has no place in the arguments"},
      {R"("args":{},"parts":[[[],1]]})", "the message's byte part 0 has no place in the arguments"},
      {R"("parts":[[[],1],[[],1]]})", "the message's byte part 0 has no place in the arguments"},
      {R"("parts":[[["x"],1]]})", "the message's byte part 0 has no place in the arguments"},
      {R"("args":{"d":null},"parts":[[["d"],2,"AQID"]]})", "the message's byte part 0 does not hold its 2 bytes"},
      {R"("args":{"d":null},"parts":[[["d"],3,"AQI*"]]})", "the message's byte part 0 does not hold its 3 bytes"},
      {R"("args":{"d":null,"e":null},"parts":[[["d"],3,"AQID"],[["e"],1]]})",
       "the message's byte part 1 is not [path, length, base64]"},
  };
  // Each tail follows the same head of command and address, so only the part fields differ between
  // cases.
  for (const auto& [tail, error] : cases) {
    auto m = shell::parse_bridge_message(head + tail);
    ASSERT_FALSE(m.has_value()) << tail;
    EXPECT_EQ(m.error(), error) << tail;
  }
}

// Failures keep the JSON reader's own text after a fixed prefix, byte offsets included; a raw NUL
// is caught and reported on its own.
TEST(BridgeMessage, UnreadableMessagesSayWhatIsWrong) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      // A page's lone surrogate, as JSON.stringify writes it.
      {R"({"cmd":"c","url":"u","args":{"k":"\ud800"}})",
       "the message is not valid JSON: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at byte 41"},
      // The reader would stop at a raw NUL and take what comes before it for the whole message.
      {R"({"cmd":"c","url":"u"})"s + '\0' + "garbage", "the message is not valid JSON: a raw NUL byte at byte 22"},
      {R"({"cmd":"c","url":"u","args":{"k":")"s + '\0' + R"("}})", "the message is not valid JSON: a raw NUL byte at byte 35"},
      {"[1,2]", "the message is not a JSON object"},
      // Numbers past a double's range, which the page's own JSON.parse reads as Infinity.
      {R"({"cmd":"plugin:os|hostname","url":"u","args":{"a":1e400}})",
       "the message is not valid JSON: number overflow parsing '1e400'"},
      {R"({"cmd":"c","url":"u","args":[-1e309]})", "the message is not valid JSON: number overflow parsing '-1e309'"},
      {R"({"cmd":"c","url":"u","args":[)" + std::string(400, '9') + "]}",
       "the message is not valid JSON: number overflow parsing '" + std::string(55, '9') + "..."},
      {R"({"cmd":")" + std::string(1025, 'c') + R"(","url":"u"})", "the command name is longer than 1024 bytes"},
      {R"({"cmd":"c","url":"u","text":5,"args":{}})", "a message's head holds no arguments"},
      {R"({"cmd":"c","url":"u","text":-5})", "the message's text length is not a count of bytes"},
  };
  // Every case fails, and its error text must match exactly.
  for (const auto& c : cases) {
    auto m = shell::parse_bridge_message(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error(), c.error);
  }
}

// A page service that records its calls; it knows the commands "get" and "set".
class FakeStore : public shell::Plugin {
 public:
  std::string_view name() const override { return "store"; }
  bool handle_command(std::string_view command, shell::PageCall&& call) override {
    // Other commands return false without answering, so the call is not taken.
    if (command != "get" && command != "set") return false;
    seen.push_back(std::string(command));
    // The number of grants on the last call it took, which the routing test checks.
    last_grants = call.grants.size();
    shell::answer_page_call(call, json{{"command", command}});
    return true;
  }
  std::vector<std::string> seen;
  std::size_t last_grants = 0;
};

// A page service that keeps its calls for later.
class FakeFetch : public shell::Plugin {
 public:
  std::string_view name() const override { return "http"; }
  bool handle_command(std::string_view, shell::PageCall&& call) override {
    // The call is moved into the list unanswered, so the page's reply callback runs only when a
    // test answers it; TearDown clears the list.
    calls.push_back(std::move(call));
    return true;
  }
  std::vector<shell::PageCall> calls;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The webview "view" is attached to the broadcaster before any message arrives from it.
    app->events = std::make_shared<shell::EventBroadcaster>();
    app->events->attach_webview("view", [](std::string) {});
    app->builtin_services = shell::make_builtin_services();
    // The fakes are the App's plug-ins named "store" and "http"; built-in services are searched
    // before them.
    app->plugins = {store, fetch};
    ASSERT_TRUE(bridge.set_content_address("app://localhost").has_value());
    bridge.register_custom_scheme("asset");
    // "throws" throws, "later" is answered on a detached thread, and get_env_var answers with its
    // "name" argument or that argument's error. Any other command returns false, which the bridge
    // answers as "not found".
    bridge.set_command_dispatcher([this](shell::PageCall&& call) {
      dispatched.push_back(call.command);
      if (call.command == "throws") throw std::runtime_error("it went wrong");
      if (call.command == "later") {
        // Answered on another thread, after the dispatcher has returned.
        std::thread([c = std::move(call)]() mutable { shell::answer_page_call(c, std::string("done")); }).detach();
        return true;
      }
      if (call.command != "get_env_var") return false;
      // The call is kept so tests can inspect its fields after it has been answered.
      last_call = std::move(call);
      // A missing or wrongly typed argument yields an error naming the command and key, which
      // becomes the failure text.
      auto name = shell::take_call_argument(*last_call, "get_env_var", "name");
      shell::answer_page_call(*last_call, name ? shell::CommandResult(*name) : std::unexpected(name.error()));
      return true;
    });
  }

  // Kept calls hold the application, which holds the plug-ins that keep them.
  void TearDown() override { fetch->calls.clear(); }

  // The answers the relay receives for one message: what reply() was given.
  std::vector<std::pair<bool, std::string>> send(const std::string& text, std::string_view window = "main") {
    // Only replies given before handle_message returns are collected here.
    std::vector<std::pair<bool, std::string>> replies;
    bridge.handle_message(text, window, "view", [&](bool ok, std::string answer) { replies.emplace_back(ok, answer); });
    return replies;
  }
  // The answer as the page reads it: [ok, value].
  json answer(const std::string& text, std::string_view window = "main") {
    // Expects a single reply; with none, or more than one, the test fails and null is returned in
    // place of an answer.
    auto replies = send(text, window);
    EXPECT_EQ(replies.size(), 1u);
    if (replies.size() != 1) return nullptr;
    EXPECT_TRUE(replies[0].first);  // backend failures are the only ok = false
    return json::parse(replies[0].second);
  }

  // Declared before bridge, as app is: members are built in declaration order, and bridge is built
  // from both.
  shell::PermissionGate gate = bridge_fixture::make_gate();
  shell::AppHandle app = std::make_shared<shell::App>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeFetch> fetch = std::make_shared<FakeFetch>();
  // Built from app and gate, which are already constructed by this point.
  shell::Bridge bridge{app, gate};
  std::vector<std::string> dispatched;
  // Empty until a get_env_var call reaches the dispatcher.
  std::optional<shell::PageCall> last_call;
};

TEST_F(BridgeTest, ALocalPageReachesTheDispatcherWithTheWholeCall) {
  // A sub-frame of a local page, with its query and fragment, is answered by the dispatcher with
  // its argument.
  auto a = answer(R"({"cmd":"get_env_var","url":"app://localhost/index.html?x#y","main":false,"args":{"name":"HOME"}})");
  EXPECT_EQ(a, json::parse(R"([true,"HOME"])"));
  ASSERT_TRUE(last_call.has_value());
  EXPECT_EQ(last_call->command, "get_env_var");
  EXPECT_EQ(last_call->app, app);
  EXPECT_EQ(last_call->window_label, "main");
  EXPECT_EQ(last_call->webview_label, "view");
  EXPECT_TRUE(last_call->local_page);
  EXPECT_FALSE(last_call->main_frame);
  // The page address is passed on whole, query and fragment included.
  EXPECT_EQ(last_call->page_address, "app://localhost/index.html?x#y");
  // Application commands that reach the dispatcher carry no grants.
  EXPECT_TRUE(last_call->grants.empty());

  // The asset scheme counts as local even when spelled in capitals and with another host. Argument
  // errors name both the key and the command.
  EXPECT_EQ(answer(message("get_env_var", "asset://localhost/a")), json::parse(
      R"([false,"invalid args `name` for command `get_env_var`: command get_env_var missing required key name"])"));
  EXPECT_EQ(answer(message("get_env_var", "ASSET://elsewhere/a", {{"name", 1.5}})),
            json::parse(R"([false,"invalid args `name` for command `get_env_var`: invalid type: floating point `1.5`, expected a string"])"));
}

TEST_F(BridgeTest, AdmissionOfApplicationCommands) {
  struct Case {
    const char* url;
    const char* command;
    const char* expected;  // the failure text, or "" for reaching the dispatcher
  };
  // Only local pages reach application commands; http localhost, another host under the app
  // scheme, file and unreadable addresses are all refused. Command names are matched exactly, so
  // case and a leading space give "not found".
  const std::vector<Case> cases = {
      {"https://site.example/", "find_port", "Command find_port not allowed by ACL"},
      {"https://site.example/", "no_such_command", "Command no_such_command not allowed by ACL"},
      {"http://localhost/", "get_env_var", "Command get_env_var not allowed by ACL"},
      {"app://otherhost/", "get_env_var", "Command get_env_var not allowed by ACL"},
      {"file:///app/index.html", "get_env_var", "Command get_env_var not allowed by ACL"},
      {"about:blank", "get_env_var", "Command get_env_var not allowed by ACL"},
      {"not an address", "get_env_var", "Command get_env_var not allowed by ACL"},
      {"app://localhost/", "no_such_command", "Command no_such_command not found"},
      {"app://localhost/", "GET_ENV_VAR", "Command GET_ENV_VAR not found"},
      {"asset://localhost/", " get_env_var", "Command  get_env_var not found"},
      {"app://localhost/", "get_env_var", ""},
  };
  for (const auto& c : cases) {
    dispatched.clear();
    auto a = answer(message(c.command, c.url, {{"name", "HOME"}}));
    if (*c.expected) {
      EXPECT_EQ(a, json({false, c.expected})) << c.url << " " << c.command;
      // An ACL refusal never reaches the dispatcher, while a "not found" answer comes from the
      // dispatcher returning false.
      EXPECT_EQ(dispatched.empty(), std::string_view(c.expected).ends_with("ACL")) << c.url << " " << c.command;
    } else {
      EXPECT_EQ(a, json({true, "HOME"})) << c.url;
    }
  }
}

TEST_F(BridgeTest, AdmissionAndRoutingOfPageServiceCommands) {
  // A service that offers none of the commands that the table grants it.
  for (auto& s : app->builtin_services)
    if (s->name() == "tray") s = std::make_shared<shell::TableService>("tray", std::span<const shell::CommandRow>{});
  struct Case {
    const char* url;
    const char* window;
    const char* command;
    json expected;
  };
  // get is granted to https, asset and local pages from any window. set is granted only to a local
  // page in the window "main". ftp pages, ungranted commands and ungranted services are refused.
  const std::vector<Case> cases = {
      {"https://site.example/", "main", "plugin:store|get", {true, {{"command", "get"}}}},
      {"asset://localhost/x", "PreView", "plugin:store|get", {true, {{"command", "get"}}}},
      {"app://localhost/", "anything", "plugin:store|get", {true, {{"command", "get"}}}},
      {"ftp://site.example/", "main", "plugin:store|get", {false, "Command plugin:store|get not allowed by ACL"}},
      {"app://localhost/", "main", "plugin:store|set", {true, {{"command", "set"}}}},
      {"app://localhost/", "other", "plugin:store|set", {false, "Command plugin:store|set not allowed by ACL"}},
      {"https://site.example/", "main", "plugin:store|set", {false, "Command plugin:store|set not allowed by ACL"}},
      {"https://site.example/", "main", "plugin:store|keys", {false, "Command plugin:store|keys not allowed by ACL"}},
      {"https://site.example/", "main", "plugin:os|hostname", {false, "Command plugin:os|hostname not allowed by ACL"}},
      {"app://localhost/", "main", "plugin:fs|read_file", {false, "Command plugin:fs|read_file not found"}},
      {"https://site.example/", "main", "plugin:tray|set_title",
       {false, "Command plugin:tray|set_title is not offered in this application"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(message(c.command, c.url), c.window), c.expected) << c.url << " " << c.command;
  // Only admitted calls reached the store: three gets and one set, in case order.
  EXPECT_EQ(store->seen, (std::vector<std::string>{"get", "get", "get", "set"}));
  // The last call the store took, the local set, carried one grant.
  EXPECT_EQ(store->last_grants, 1u);
}

TEST_F(BridgeTest, APageServiceCallCarriesItsGrantScopesAndIsAnsweredWhenTheServiceAnswers) {
  std::vector<std::pair<bool, std::string>> replies;
  // A fetch from an https page that the http plug-in keeps.
  bridge.handle_message(message("plugin:http|fetch", "https://site.example/"), "main", "view",
                        [&](bool ok, std::string text) { replies.emplace_back(ok, text); });
  // The plug-in has not answered yet, so nothing has been sent to the page.
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(fetch->calls.size(), 1u);
  auto& call = fetch->calls[0];
  EXPECT_EQ(call.grants.size(), 2u);  // one entry of each grant fits an https page
  ASSERT_EQ(call.scope_allow.size(), 1u);
  // The allow scope holds the url pattern that the grant attaches to the command.
  EXPECT_EQ(*call.scope_allow[0]->text_at("url"), "https://api.example/*");
  EXPECT_TRUE(call.scope_deny.empty());
  EXPECT_EQ(call.service_wide_scope, nullptr);
  // Answering with an error after handle_message has returned still reaches the reply callback. It
  // comes with ok = true and [false, text], since only backend failures use ok = false.
  shell::answer_page_call(call, std::unexpected(std::string("refused by scope")));
  EXPECT_EQ(replies, (std::vector<std::pair<bool, std::string>>{{true, R"([false,"refused by scope"])"}}));
}

// The calling document's token, 0 and 255; from the document "large", bytes too many to travel
// inline.
shell::CommandResult window_bytes(shell::PageCall& call, const shell::NoArguments&) {
  // The document token's own bytes come first, followed by 0 and 255.
  std::vector<std::uint8_t> bytes(call.document.begin(), call.document.end());
  bytes.push_back(0);
  bytes.push_back(0xff);
  // Grows past inline_bytes_limit by one byte. The token stays at the front, which the test reads
  // back.
  if (call.document == "large") bytes.resize(shell::inline_bytes_limit + 1);
  return shell::Bytes{std::move(bytes)};
}
// A resource type; add_resource files it under the kind named by resource_kind.
struct Owned {
  static constexpr std::string_view resource_kind = "owned";
};
shell::CommandResult hold_one(shell::PageCall& call, const shell::NoArguments&) {
  // The resource belongs to the calling document, and the answer is its id, which the resource
  // test reads as a ResourceId.
  return shell::add_resource(call, std::make_shared<Owned>());
}
// Each row binds a handler to a command name: title in the window service, read_file in the fs
// service.
constexpr shell::CommandRow window_rows[] = {shell::command<&window_bytes>("title")};
constexpr shell::CommandRow fs_rows[] = {shell::command<&hold_one>("read_file")};

TEST_F(BridgeTest, ABytesAnswerIsInlineWhenSmallElseATicketOfTheCallingDocument) {
  // The built-in window service is swapped for one whose only command is title.
  for (auto& s : app->builtin_services)
    if (s->name() == "window") s = std::make_shared<shell::TableService>("window", window_rows);
  // The message names its document but not its frame, so it counts as the main frame.
  auto title = [&](const char* doc) {
    auto replies = send(json{{"cmd", "plugin:window|title"}, {"url", "app://localhost/"}, {"doc", doc}}.dump());
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_TRUE(!replies.empty() && replies[0].first);
    return replies.empty() ? json() : json::parse(replies[0].second);
  };
  // "ab", 0, 255: the document that called, as the command saw it.
  EXPECT_EQ(title("ab"), json({"inline", "YWIA/w=="}));
  // An inline answer mints no ticket.
  EXPECT_EQ(app->tickets->size(), 0u);

  const json reply = title("large");
  // The size, and how much a piece holds.
  EXPECT_EQ(reply, json({"bytes", reply[1], shell::inline_bytes_limit + 1, shell::bulk_piece_size}));
  const auto ticket = reply[1].get<std::string>();
  // A ticket belongs to a webview and document pair; the same document name in another webview is
  // refused.
  EXPECT_EQ(app->tickets->take_piece(ticket, {"other view", "large"}).error(),
            "the bytes ticket belongs to another document");
  auto piece = app->tickets->take_piece(ticket, {"view", "large"});
  ASSERT_TRUE(piece.has_value()) << piece.error();
  // Reads the ticket's byte source to its end.
  auto bytes = test_support::drain(*std::get<std::shared_ptr<shell::ByteSource>>(piece->bytes));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), shell::inline_bytes_limit + 1);
  // The first five bytes are the calling document's token, "large".
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 5), "large");
}

// Bytes beside other arguments, answered with what came.
struct WriteArgs {
  std::string name;
  shell::Bytes data;
  // Maps JSON keys to members; shell::command uses it to read a call's arguments.
  static constexpr auto fields() {
    return std::tuple{shell::field("name", &WriteArgs::name), shell::field("data", &WriteArgs::data)};
  }
};
shell::CommandResult write_bytes(shell::PageCall& call, const WriteArgs& a) {
  // The bytes go back as JSON, which the page reads as a list of numbers, along with the document
  // that called.
  return json{{"name", a.name}, {"data", a.data.data}, {"doc", call.document}};
}
// A command whose bytes are held whole, so the call waits until all of them have arrived.
constexpr shell::CommandRow write_rows[] = {shell::command<&write_bytes>("set")};

TEST_F(BridgeTest, ACallWithBytesWaitsForThemUnderATicketAndIsAnsweredWithTheLastPiece) {
  // Ahead of the fake store: built-in services come first.
  app->builtin_services.push_back(std::make_shared<shell::TableService>("store", write_rows));
  // Announces one part of 3 bytes at data; the null placeholder marks its place.
  auto send_bytes = [&](const std::string& url, const char* doc) {
    return send(json{{"cmd", "plugin:store|set"}, {"url", url}, {"doc", doc},
                     {"args", {{"name", "n"}, {"data", nullptr}}}, {"parts", {{{"data"}, 3}}}}.dump());
  };
  // Refused before anything is sent: no ticket.
  EXPECT_EQ(send_bytes("ftp://site.example/", "d1"),
            (std::vector<std::pair<bool, std::string>>{{true, R"([false,"Command plugin:store|set not allowed by ACL"])"}}));
  // A refused call mints no ticket, since nothing is left to wait for.
  EXPECT_EQ(app->tickets->size(), 0u);

  // An admitted call replies ["send", ticket, piece size], and the command waits for its bytes.
  auto replies = send_bytes("app://localhost/", "d1");
  ASSERT_EQ(replies.size(), 1u);
  const json reply = json::parse(replies[0].second);
  EXPECT_EQ(reply, json({"send", reply[1], shell::sent_piece_size}));
  const auto ticket = reply[1].get<std::string>();
  // Another document of the same webview cannot take the ticket.
  EXPECT_EQ(app->tickets->take_piece(ticket, {"view", "d2"}).error(), "the bytes ticket belongs to another document");

  auto piece = app->tickets->take_piece(ticket, {"view", "d1"});
  ASSERT_TRUE(piece.has_value()) << piece.error();
  // For held bytes, the piece is a buffer to fill.
  auto incoming = std::get<std::shared_ptr<shell::IncomingBytes>>(piece->bytes);
  // space() is room for the bytes still due: here all 3 announced. filled(n) records that n of
  // them were written.
  auto space = incoming->space();
  ASSERT_EQ(space.size(), 3u);
  space[0] = 7, space[1] = 0, space[2] = 255;
  incoming->filled(3);
  // Once all the bytes are in, piece_received hands back the waiting call. start runs it with the
  // parts and with the reply of the request that brought the last piece.
  auto call = app->tickets->piece_received(ticket);
  ASSERT_TRUE(call.has_value());
  // The answer is the reply to the request that brought the last piece.
  std::promise<std::string> last;
  call->start(incoming->take_parts(), [&](bool, std::string text) { last.set_value(std::move(text)); });
  // The call kept its document, d1, through the wait.
  EXPECT_EQ(json::parse(last.get_future().get()), json({true, {{"name", "n"}, {"data", {7, 0, 255}}, {"doc", "d1"}}}));
}

// Bytes taken as they come: the command counts them, piece by piece.
struct UploadArgs {
  // A ByteUpload hands the command each piece as it arrives, instead of the whole at once.
  shell::ByteUpload data;
  static constexpr auto fields() { return std::tuple{shell::field("data", &UploadArgs::data)}; }
};
// Collects the pieces until an empty one ends the upload. An error from next() ends the command
// with that error.
asio::awaitable<shell::CommandResult> count_upload(shell::PageCall&, UploadArgs& a) {
  json pieces = json::array();
  for (;;) {
    // The awaitable is taken first and then awaited as an rvalue.
    auto next = a.data.next();
    auto piece = co_await std::move(next);
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) break;
    pieces.push_back(*piece);
  }
  co_return pieces;
}
// A coroutine command, run on the I/O thread.
constexpr shell::CommandRow upload_rows[] = {shell::command<&count_upload>("set", shell::RunsOn::io_thread)};

TEST_F(BridgeTest, ACommandThatTakesBytesAsTheyComeStartsAtOnceAndAnswersTheLastPiece) {
  // Whether a row takes bytes as they come follows from its argument type: ByteUpload does, Bytes
  // does not.
  static_assert(upload_rows[0].takes_bytes_as_they_come && !write_rows[0].takes_bytes_as_they_come);
  // Pushed after the built-ins, so this store comes ahead of the fake plug-in of the same name.
  app->builtin_services.push_back(std::make_shared<shell::TableService>("store", upload_rows));
  auto replies = send(json{{"cmd", "plugin:store|set"}, {"url", "app://localhost/"}, {"doc", "d1"},
                           {"args", {{"data", nullptr}}}, {"parts", {{{"data"}, 5}}}}.dump());
  ASSERT_EQ(replies.size(), 1u);
  const json reply = json::parse(replies[0].second);
  // The reply matches the held case, but the command has already started and is waiting on its
  // first piece.
  ASSERT_EQ(reply, json({"send", reply[1], shell::sent_piece_size}));
  const auto ticket = reply[1].get<std::string>();
  auto piece = app->tickets->take_piece(ticket, {"view", "d1"});
  ASSERT_TRUE(piece.has_value()) << piece.error();
  // For bytes taken as they come, the piece is an upload channel.
  auto channel = std::get<std::shared_ptr<shell::UploadChannel>>(piece->bytes);

  // Each request is answered once the command has taken its piece; the last with the answer.
  std::promise<std::string> first, last;
  // This piece is answered once the command has taken it; 3 of the 5 announced bytes leave more to
  // come, so the answer is more_bytes_reply.
  channel->offer({1, 2, 3}, [&](std::string r) { first.set_value(std::move(r)); });
  EXPECT_EQ(first.get_future().get(), shell::more_bytes_reply);
  channel->offer({4, 5}, [&](std::string r) { last.set_value(std::move(r)); });
  // The 2 bytes complete the 5 announced. The command sees the end and returns, and its result
  // answers this last request.
  EXPECT_EQ(last.get_future().get(), "[true,[[1,2,3],[4,5]]]");
}

TEST_F(BridgeTest, NotesOfDocumentsLetGoOfTheirResources) {
  app->builtin_services.push_back(std::make_shared<shell::TableService>("fs", fs_rows));
  // Calls read_file from a given document and webview and returns the id of the resource it added.
  auto hold = [&](const char* doc, bool main_frame, const char* webview = "view") {
    std::string text;
    bridge.handle_message(json{{"cmd", "plugin:fs|read_file"}, {"url", "app://localhost/"}, {"main", main_frame},
                               {"doc", doc}}.dump(),
                          "main", webview, [&](bool, std::string t) { text = t; });
    return json::parse(text).at(1).get<shell::ResourceId>();
  };
  // Sends a note about a document; every note is answered [true, null].
  auto note = [&](const char* kind, const char* doc, bool main_frame) {
    std::string text;
    bridge.handle_message(json{{"note", kind}, {"url", "app://localhost/"}, {"main", main_frame}, {"doc", doc}}.dump(),
                          "main", "view", [&](bool, std::string t) { text = t; });
    EXPECT_EQ(text, "[true,null]");
  };
  // Whether the resource id is still held under that webview and document.
  auto held = [&](const char* doc, shell::ResourceId id, const char* webview = "view") {
    return app->resources->find<Owned>(shell::DocumentKey{webview, doc}, id) != nullptr;
  };
  // The same document name in two webviews gives two separate keys.
  const auto page = hold("page", true), frame = hold("frame", false), other = hold("page", true, "other view");
  ASSERT_TRUE(held("page", page) && held("frame", frame) && held("page", other, "other view"));
  // An id is found only under the document that holds it.
  EXPECT_FALSE(held("frame", page));

  // A ticket of the frame document: its going must drop tickets as well as resources.
  const auto ticket = *app->tickets->mint({"view", "frame"}, "c", shell::byte_source({1}));
  note("gone", "frame", false);  // the sub-frame navigated
  EXPECT_FALSE(held("frame", frame));
  // The ticket went with its document.
  EXPECT_EQ(app->tickets->take_piece(ticket, {"view", "frame"}).error(), "the bytes ticket is unknown or used");
  EXPECT_TRUE(held("page", page));
  // The main page's note drops only that webview's page; the same name in the other webview stays.
  note("gone", "page", true);
  EXPECT_FALSE(held("page", page));
  EXPECT_TRUE(held("page", other, "other view"));

  // Only an admitted call makes its document live; what is made for a document that is not live
  // (it went, or the gate refused its calls) goes at once.
  std::string refused;
  // Refused from an ftp page, so its document never becomes live.
  const json stranger{{"cmd", "plugin:fs|read_file"}, {"url", "ftp://elsewhere.example/"}, {"doc", "stranger"}};
  bridge.handle_message(stranger.dump(), "main", "view", [&](bool, std::string t) { refused = t; });
  ASSERT_EQ(refused, R"([false,"Command plugin:fs|read_file not allowed by ACL"])");
  // A resource added after the frame went, or for a document whose call was refused, is released
  // at once; the weak pointer shows it was destroyed.
  for (const char* doc : {"frame", "stranger"}) {
    auto late = std::make_shared<Owned>();
    std::weak_ptr<Owned> watch = late;
    app->resources->add(shell::DocumentKey{"view", doc}, std::move(late));
    EXPECT_TRUE(watch.expired()) << doc;
  }
}

TEST_F(BridgeTest, EventCommandsGoToTheBroadcaster) {
  // A listen call is answered with an unsigned number.
  auto a = answer(message("plugin:event|listen", "https://site.example/", {{"event", "e"}, {"handler", 5}}));
  ASSERT_EQ(a[0], true) << a;
  EXPECT_TRUE(a[1].is_number_unsigned());
  EXPECT_EQ(answer(message("plugin:event|emit", "https://site.example/", {{"event", "e"}})), json({true, nullptr}));
}

TEST_F(BridgeTest, ArgumentsNestedTooDeepAreRefusedOnceAdmitted) {
  // {"rid":1,"key":"k","value":<depth - 1 levels>}: `depth` levels of arguments.
  auto set_call = [](std::string_view url, std::size_t depth) {
    // The args object plus depth - 1 levels in value come to depth levels of arguments.
    return std::string(R"({"cmd":"plugin:store|set","url":")") + std::string(url) +
           R"(","args":{"rid":1,"key":"k","value":)" + text(depth - 1) + "}}";
  };
  // Far past the depth of a value that a service takes, whose own bound comes first.
  static_assert(shell::max_arguments_depth > shell::max_json_depth + 1);
  // The call was admitted but its arguments are too deep, so the failure is an argument error
  // naming the command.
  const std::string too_deep = "invalid args for command `plugin:store|set`: the arguments nest deeper than 1024 levels";
  // 1024 levels is accepted and reaches the store; 1025 is refused, and so is 40,000.
  EXPECT_EQ(answer(set_call("app://localhost/", 1024)), json({true, {{"command", "set"}}}));
  EXPECT_EQ(answer(set_call("app://localhost/", 1025)), json({false, too_deep}));
  EXPECT_EQ(answer(set_call("app://localhost/", 40'000)), json({false, too_deep}));
  // Admission comes before the depth check, so a remote page is refused by the ACL instead.
  EXPECT_EQ(answer(set_call("https://site.example/", 40'000)), json({false, "Command plugin:store|set not allowed by ACL"}));
  // Only the first, accepted set reached the store.
  EXPECT_EQ(store->seen, (std::vector<std::string>{"set"}));

  // The payload's 1023 levels plus the args object make 1024, at the bound.
  const std::string emit = R"({"cmd":"plugin:event|emit","url":"https://site.example/","args":{"event":"e","payload":)";
  EXPECT_EQ(answer(emit + text(1023) + "}}"), json({true, nullptr}));
  EXPECT_EQ(answer(emit + text(40'000) + "}}"),
            json({false, "invalid args for command `plugin:event|emit`: the arguments nest deeper than 1024 levels"}));
}

TEST_F(BridgeTest, AnswersFromOtherThreadsFailuresAndMalformedMessages) {
  std::promise<std::pair<bool, std::string>> later;
  // Answered on another thread after the dispatcher returned; the wait has a limit, so a lost
  // answer fails the test instead of hanging it.
  bridge.handle_message(message("later", "app://localhost/"), "main", "view",
                        [&](bool ok, std::string text) { later.set_value({ok, text}); });
  auto f = later.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), std::make_pair(true, std::string(R"([true,"done"])")));

  // The exception's message becomes the failure text.
  EXPECT_EQ(answer(message("throws", "app://localhost/")), json({false, "it went wrong"}));
  // A cut-off message is still answered with ok = true and the page-message prefix.
  auto bad = answer("{\"cmd\":");
  ASSERT_EQ(bad[0], false);
  EXPECT_TRUE(bad[1].get<std::string>().starts_with("invalid message from the page: ")) << bad;

  shell::Bridge bare{app, gate};  // no dispatcher set
  std::vector<std::string> replies;
  bare.handle_message(message("get_env_var", "https://x/"), "main", "view",
                      [&](bool, std::string t) { replies.push_back(t); });
  bare.handle_message(message("get_env_var", "app://localhost/"), "main", "view",
                      [&](bool, std::string t) { replies.push_back(t); });
  EXPECT_EQ(replies, (std::vector<std::string>{R"([false,"Command get_env_var not allowed by ACL"])",
                                               R"([false,"Command get_env_var not allowed by ACL"])"}));
  // Once the address is set the page is admitted, but with no dispatcher the command is "not
  // found".
  ASSERT_TRUE(bare.set_content_address("app://localhost").has_value());
  replies.clear();
  bare.handle_message(message("get_env_var", "app://localhost/"), "main", "view",
                      [&](bool, std::string t) { replies.push_back(t); });
  EXPECT_EQ(replies, (std::vector<std::string>{R"([false,"Command get_env_var not found"])"}));
  // An address that cannot be read is refused and reported as an error.
  EXPECT_FALSE(bare.set_content_address("::not a url").has_value());
}

// Failures that leave no exception to the event loop: the call that met them is refused.
TEST_F(BridgeTest, ACallThatFindsNoMemoryIsRefusedAndTheNextOneGoesOn) {
  // Replaces the fixture's dispatcher for this test.
  bridge.set_command_dispatcher([](shell::PageCall&& call) -> bool {
    if (call.command == "exhausts") throw std::bad_alloc();
    shell::answer_page_call(call, std::string("fine"));
    return true;
  });
  // A bad_alloc becomes out_of_memory_text for that call only, and the next call is answered
  // normally.
  EXPECT_EQ(answer(message("exhausts", "app://localhost/")), json({false, shell::out_of_memory_text}));
  EXPECT_EQ(answer(message("fine", "app://localhost/")), json({true, "fine"}));
}

TEST_F(BridgeTest, ALargeAnswerTravelsAsBytesUnderATicketOfTheCallingDocument) {
  const std::string large(shell::large_answer_bytes, 'x');  // its JSON text is two bytes more
  bridge.set_command_dispatcher([&](shell::PageCall&& call) -> bool {
    // The small string's JSON text, quotes included, is exactly large_answer_bytes, and it travels
    // inline; the large one's is two bytes longer.
    if (call.command == "small") shell::answer_page_call(call, std::string(shell::large_answer_bytes - 2, 's'));
    else if (call.command == "large") shell::answer_page_call(call, large);
    else shell::answer_page_call(call, std::unexpected(large));
    return true;
  });
  EXPECT_EQ(answer(message("small", "app://localhost/")), json({true, std::string(shell::large_answer_bytes - 2, 's')}));
  // Both the success and the failure answer are large, so both travel under a ticket; the last
  // element of the reply carries ok.
  for (const auto& [command, ok] : {std::pair{"large", true}, std::pair{"fails", false}}) {
    auto replies = send(json{{"cmd", command}, {"url", "app://localhost/"}, {"doc", "d1"}}.dump());
    ASSERT_EQ(replies.size(), 1u);
    const json reply = json::parse(replies[0].second);
    // The reply is ["json", ticket, length of the answer's text, piece size, ok].
    EXPECT_EQ(reply, json({"json", reply[1], large.size() + 2, shell::bulk_piece_size, ok})) << command;
    // Another document cannot take the ticket.
    EXPECT_FALSE(app->tickets->take_piece(reply[1].get<std::string>(), {"view", "d2"}).has_value());
    auto piece = app->tickets->take_piece(reply[1].get<std::string>(), {"view", "d1"});
    ASSERT_TRUE(piece.has_value()) << piece.error();
    auto& source = *std::get<std::shared_ptr<shell::ByteSource>>(piece->bytes);
    // Counted while it waits for the page, and let go as the page takes it.
    EXPECT_EQ(app->tickets->budget()->held_by({"view", "d1"}), large.size() + 2);
    // The answer's whole text fits one read.
    std::string text(large.size() + 2, '\0');
    auto read = source.read({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    EXPECT_EQ(read.size, text.size());
    EXPECT_EQ(json::parse(text), large);
    // Reporting the piece as sent releases what the budget held for d1.
    app->tickets->piece_sent(reply[1].get<std::string>(), read.size, false);
    EXPECT_EQ(app->tickets->budget()->held_by({"view", "d1"}), 0u);
    // Closing d1 drops the ticket before the next case uses the same document.
    app->tickets->close_document("view", "d1");
  }
}

TEST_F(BridgeTest, BytesThatACallHoldsWholeAreBoundedWhenItIsAdmitted) {
  app->builtin_services.push_back(std::make_shared<shell::TableService>("store", write_rows));
  // Announces two held parts, a and b, of the given lengths; their total is checked against
  // max_held_call_bytes.
  auto announce = [&](std::uint64_t first, std::uint64_t second) {
    return answer(json{{"cmd", "plugin:store|set"}, {"url", "app://localhost/"}, {"doc", "d1"},
                       {"args", {{"name", "n"}, {"a", nullptr}, {"b", nullptr}}},
                       {"parts", {{{"a"}, first}, {{"b"}, second}}}}
                      .dump());
  };
  // At the bound: a ticket, and room taken for it, but no memory until the bytes come.
  auto at = announce(shell::max_held_call_bytes - 1, 1);
  // A total equal to the bound is admitted and reserved in full, though no bytes have arrived.
  EXPECT_EQ(at[0], "send") << at;
  EXPECT_EQ(app->tickets->budget()->held_by({"view", "d1"}), shell::max_held_call_bytes);
  // One byte more is refused; the text shows that the bound is 268435456.
  EXPECT_EQ(announce(shell::max_held_call_bytes, 1),
            json({false, "invalid args for command `plugin:store|set`: its bytes come to 268435457 bytes, more than the "
                         "268435456 that one call may send"}));
  // The page goes: its room with it.
  app->tickets->close_document("view", "d1");
  // Closing the document released its reservation.
  EXPECT_EQ(app->tickets->budget()->held(), 0u);
}

TEST_F(BridgeTest, ALargeMessagesTextComesAsBytesAndItsCallGoesOnAsAnyOther) {
  // A head with "text" announces that the message's whole text follows as bytes of that length.
  auto head = [&](std::uint64_t length) {
    return json{{"cmd", "get_env_var"}, {"url", "app://localhost/"}, {"doc", "d1"}, {"text", length}}.dump();
  };
  // Sends `text` under the head's ticket; the reply to its last piece.
  auto send_text = [&](const std::string& text) -> json {
    // A refused head is returned as it is; otherwise the reply is ["send", ticket, ...].
    const json reply = answer(head(text.size()));
    if (reply[0] != "send") return reply;
    auto piece = app->tickets->take_piece(reply[1].get<std::string>(), {"view", "d1"});
    auto incoming = std::get<std::shared_ptr<shell::IncomingBytes>>(piece->bytes);
    // Copies the text into as much room as each call to space() offers, until all of it is
    // written.
    for (std::size_t at = 0; at < text.size();) {
      auto room = incoming->space();
      const std::size_t n = std::min(room.size(), text.size() - at);
      std::memcpy(room.data(), text.data() + at, n);
      incoming->filled(n);
      at += n;
    }
    // The call read from the text then runs like any other, answered through the last piece's
    // reply.
    auto call = app->tickets->piece_received(reply[1].get<std::string>());
    std::promise<std::string> last;
    call->start(incoming->take_parts(), [&](bool, std::string t) { last.set_value(std::move(t)); });
    return json::parse(last.get_future().get());
  };
  // 100000 padding bytes make the message large.
  const json padded = {{"name", "n"}, {"pad", std::string(100000, 'p')}};
  EXPECT_EQ(send_text(message("get_env_var", "app://localhost/", padded)), json({true, "n"}));
  // Nothing is still held once the call has been answered.
  EXPECT_EQ(app->tickets->budget()->held(), 0u);
  // The text is read as a message is, and must be the head's call.
  EXPECT_EQ(send_text(message("other", "app://localhost/", padded)),
            json({false, "invalid message from the page: the message's text is not its head's call"}));
  // Dropping the opening brace leaves text that the reader rejects, with a byte offset.
  EXPECT_EQ(send_text(message("get_env_var", "app://localhost/", padded).substr(1)),
            json({false, "invalid message from the page: the message is not valid JSON: unexpected ':'; expected end of "
                         "input at byte 7"}));
  // A head announcing one byte past the bound is refused at once, without a ticket.
  EXPECT_EQ(answer(head(shell::max_held_call_bytes + 1)),
            json({false, "invalid args for command `get_env_var`: the arguments' text and bytes come to 268435457 "
                         "bytes, more than the 268435456 that one call may send"}));
}

}  // namespace
