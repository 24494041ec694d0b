// The command dispatcher as the bridge calls it: the six names matched exactly, the synchronous
// commands answered before it returns, the asynchronous ones answered later by their tasks; every
// argument read and every answer written by the one reader and answer path, down to the JSON text.

#include "src/lib.hpp"

#include "shell/core/calls/events.hpp"
#include "shell/core/bytes/json_text.hpp"
#include "src/command/cmds.hpp"
#include "tests/support/fake_default_handler.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using test_support::RecordedCall;

// An answer as the page's channel receives it: resolved or rejected, and the JSON text.
using Sent = std::pair<bool, std::string>;

// Copies every recorded answer in the order it arrived, keeping only whether it resolved and its
// JSON text, so expectations compare plain pairs.
std::vector<Sent> sent(const RecordedCall& recorded) {
  std::vector<Sent> out;
  for (const auto& a : recorded.answers()) out.emplace_back(a.ok, a.text);
  return out;
}

// Hands the call to the dispatcher; whether it took it, and what had been answered when it returned.
struct Dispatched {
  // True when the dispatcher recognised the command name; false leaves the not-found answer to the
  // bridge, so nothing is recorded.
  bool handled;
  // Taken just after the dispatcher returns: a synchronous command shows its one answer here, an
  // asynchronous one shows none yet.
  std::vector<Sent> answered;
};
// The call is moved into the dispatcher, but the record still receives its answers, so they are
// read from it after the dispatcher returns.
Dispatched dispatch(RecordedCall& recorded) {
  const bool handled = brenvolt_lib::command_dispatcher(std::move(recorded.call));
  return {handled, sent(recorded)};
}
// Builds a record that dies on return, so only answers given before the dispatcher returns are
// seen; tests of asynchronous commands keep their own record instead.
Dispatched dispatch(std::string command, shell::CallArguments args, shell::AppHandle app = nullptr) {
  RecordedCall recorded(std::move(command), std::move(args), std::move(app));
  return dispatch(recorded);
}

// Quotes and escapes text with the same function the answer path uses, so expected error messages
// can be written as plain strings.
std::string json_string(std::string_view text) {
  std::string out;
  shell::append_json_string(out, text);
  return out;
}

// The rejected names cover case changes, a leading or trailing space, names one letter short or
// off by one letter, an extra letter, a hyphen for the underscore, a plugin-style name and the
// empty string; the explicit length 10 keeps the trailing NUL inside the string, so it differs
// from the real name only by that byte.
TEST(Dispatcher, TakesOnlyTheSixNamesByteForByte) {
  const std::string not_handled[] = {
      "GET_ENV_VAR", "Get_env_var",  " open_url",    "open_url ",        "get_env_v",
      "get_env_val", "download_fila", "open_ur",     "",                 "find_port\n",
      std::string("find_port\0", 10), "get_exe_dirs", "run-command", "plugin:store|get",
  };
  for (const auto& name : not_handled) {
    // The arguments carry every key the real commands read, so a refusal can only come from the
    // name.
    const auto d = dispatch(name, json{{"name", "HOME"}, {"url", "x"}, {"command", "true"}});
    EXPECT_FALSE(d.handled) << name;
    EXPECT_TRUE(d.answered.empty()) << name;  // the bridge gives the not-found text
  }
}

TEST(Dispatcher, GetEnvVarReadsNameAndAnswersBeforeItReturns) {
  ::setenv("DOVRIN_DISPATCH_VALUE", "q\"b\\ \n\t\x01 \xC3\xA9 \xE2\x80\xA8 \x7F", 1);
  ::setenv("DOVRIN_DISPATCH_EMPTY", "", 1);
  ::setenv("DOVRIN_DISPATCH_BAD", "fo\x80", 1);
  ::unsetenv("DOVRIN_DISPATCH_UNSET");
  // Every argument error starts with this prefix, naming the key and then the command.
  const std::string pre = "invalid args `name` for command `get_env_var`: ";
  // The same text answers an empty object, a key of another case, a bare string and an array, so
  // only an object member named exactly "name" counts.
  const std::string missing = pre + "command get_env_var missing required key name";
  // Builds the message for a value of the wrong JSON type; the cases show the kind names used:
  // integer and floating point with their value, boolean with its value, null, sequence for an
  // array and map for an object.
  auto type = [&](std::string kind) { return json_string(pre + "invalid type: " + kind + ", expected a string"); };
  // A name with an embedded NUL (length 22 keeps it) finds no variable instead of being cut short
  // to the set name; a value that is not valid UTF-8 is refused with its bytes shown escaped; a
  // bytes payload has its own message.
  const struct {
    shell::CallArguments args;
    Sent answer;
  } cases[] = {
      {json{{"name", "DOVRIN_DISPATCH_VALUE"}, {"url", 1}},
       {true, "\"q\\\"b\\\\ \\n\\t\\u0001 \xC3\xA9 \xE2\x80\xA8 \x7F\""}},
      {json{{"name", "DOVRIN_DISPATCH_EMPTY"}}, {true, "\"\""}},
      {json{{"name", "DOVRIN_DISPATCH_UNSET"}}, {false, "\"environment variable not found\""}},
      {json{{"name", std::string("DOVRIN_DISPATCH_VALUE\0", 22)}}, {false, "\"environment variable not found\""}},
      {json{{"name", "DOVRIN_DISPATCH_BAD"}},
       {false, R"("environment variable was not valid unicode: \"fo\\x80\"")"}},
      {json::object(), {false, json_string(missing)}},
      {json{{"Name", "DOVRIN_DISPATCH_VALUE"}}, {false, json_string(missing)}},
      {json("name"), {false, json_string(missing)}},
      {json::array({"name"}), {false, json_string(missing)}},
      {json{{"name", 5}}, {false, type("integer `5`")}},
      {json{{"name", nullptr}}, {false, type("null")}},
      {json{{"name", true}}, {false, type("boolean `true`")}},
      {json{{"name", 1.5}}, {false, type("floating point `1.5`")}},
      {json{{"name", json::array()}}, {false, type("sequence")}},
      {json{{"name", json::object()}}, {false, type("map")}},
      {std::vector<std::uint8_t>{1},
       {false, json_string(pre + "command get_env_var expected a value for key name but the IPC call used a bytes payload")}},
  };
  for (const auto& c : cases) {
    const auto d = dispatch("get_env_var", c.args);
    // A recognised name is always taken, even when its arguments are refused.
    EXPECT_TRUE(d.handled);
    EXPECT_EQ(d.answered, std::vector<Sent>{c.answer}) << c.answer.second;
  }
}

// Both commands ignore their arguments: an empty object, an object with unrelated keys of wrong
// types, an array and a bytes payload all get the same answer.
TEST(Dispatcher, GetExeDirAndFindPortReadNoArgument) {
  // The command function itself gives the expected folder; the dispatched answer must be that path
  // as a JSON string.
  const auto folder = brenvolt_lib::command::cmds::get_exe_dir();
  ASSERT_TRUE(folder.has_value());
  const shell::CallArguments any[] = {json::object(), json{{"name", 1}, {"port", "x"}}, json::array(),
                                      std::vector<std::uint8_t>{7}};
  for (const auto& args : any) {
    const auto exe_dir = dispatch("get_exe_dir", args);
    EXPECT_TRUE(exe_dir.handled);
    EXPECT_EQ(exe_dir.answered, (std::vector<Sent>{{true, json_string(*folder)}}));

    const auto port = dispatch("find_port", args);
    EXPECT_TRUE(port.handled);
    // The port differs from run to run, so only the form of the single answer is checked.
    ASSERT_EQ(port.answered.size(), 1u);
    const auto& [ok, text] = port.answered[0];
    EXPECT_TRUE(ok);
    // A JSON number of one to five digits, from 1 to 65535.
    ASSERT_TRUE(!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos) << text;
    // A leading zero rules out port 0 and any zero-padded text.
    EXPECT_NE(text[0], '0');
    EXPECT_LE(std::stoi(text), 65535);
  }
}

// Both commands are taken at once and answered later by their tasks; wait_answer blocks the test
// until the answer comes.
TEST(Dispatcher, OpenUrlAndRunCommandAreAnsweredByTheirTasks) {
  // The fake default handler records every open request; its log is checked once after all cases.
  dovrin_test::FakeDefaultHandler handler;
  const struct {
    const char* command;
    json args;
    Sent answer;
  } cases[] = {
      {"open_url", {{"url", "https://example.com/a b"}}, {true, "null"}},
      {"open_url", json::object(),
       {false, json_string("invalid args `url` for command `open_url`: command open_url missing required key url")}},
      {"run_command", {{"command", "printf 'a\"b\\n'"}}, {true, R"("a\"b\n")"}},
      {"run_command", {{"command", "echo no >&2; exit 3"}}, {false, R"("no\n")"}},
      {"run_command", {{"command", true}},
       {false, json_string("invalid args `command` for command `run_command`: invalid type: boolean `true`, expected a string")}},
  };
  for (const auto& c : cases) {
    // The record lives across the wait, since the answer arrives from the task after the
    // dispatcher has returned.
    RecordedCall recorded(c.command, c.args);
    EXPECT_TRUE(dispatch(recorded).handled) << c.command;
    ASSERT_TRUE(recorded.wait_answer().has_value()) << c.command;
    // run_command resolves with the command's standard output as a JSON string and rejects a
    // non-zero exit with its error output; argument errors are also answered by the task.
    EXPECT_EQ(sent(recorded), std::vector<Sent>{c.answer}) << c.command << " " << c.args.dump();
  }
  // The log is the handler's whole record across all cases; only the one valid URL reaches it,
  // with its space kept as it is.
  EXPECT_EQ(handler.log(), "1\nhttps://example.com/a b\n/dev/null\n/dev/null\n/dev/null\n");
}

// Three downloads in a row: each is taken as soon as its task has started, none waits for the
// server, and each is answered when its own task ends.
TEST(Dispatcher, DownloadsAreTakenAtOnceAndAnsweredLater) {
  // The process id keeps concurrent runs apart; any folder left by an earlier run is removed
  // first.
  const auto dir = std::filesystem::temp_directory_path() / ("dovrin-dispatch-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // mutex, cv and release form a gate that holds every server response until all three downloads
  // have been dispatched.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  // Each request waits up to 30 seconds for the gate, then sends a two-byte body: the two
  // characters after the slash, so "/a1" gives "a1".
  dovrin_test::LoopbackServer server([&](const dovrin_test::HttpRequest& req, dovrin_test::Connection& c) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    c.send(dovrin_test::response_head(200, {{"Content-Length", "2"}}) + req.target.substr(1, 2));
  });
  // Each download call carries this app, which is given an event broadcaster.
  auto app = std::make_shared<shell::App>();
  app->events = std::make_shared<shell::EventBroadcaster>();

  ::testing::internal::CaptureStdout();
  // Held by pointer so each record keeps its address while its task answers later; records held by
  // value would move when the vector grows.
  std::vector<std::unique_ptr<RecordedCall>> calls;
  for (const char* name : {"a1", "b2", "c3"}) {
    calls.push_back(std::make_unique<RecordedCall>(
        "download_file", json{{"url", server.url(std::string("/") + name)}, {"savePath", dir.string()}, {"fileId", name}},
        app));
    const auto d = dispatch(*calls.back());
    EXPECT_TRUE(d.handled);
    // Nothing is answered yet: the server is still held, so an answer here would mean the
    // dispatcher waited for the download.
    EXPECT_TRUE(d.answered.empty());
  }
  {
    // release is set under the lock so a handler checking its predicate cannot miss it.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // Each call is waited on separately, so the order in which the tasks end does not matter.
  for (auto& call : calls) {
    ASSERT_TRUE(call->wait_answer().has_value());
    EXPECT_EQ(sent(*call), (std::vector<Sent>{{true, "null"}}));
  }
  ::testing::internal::GetCapturedStdout();
  // Each file is saved under its fileId in the given folder.
  for (const char* name : {"a1", "b2", "c3"}) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;

  // Its arguments too are read in the task, the first that fails answering.
  RecordedCall bad("download_file", json{{"url", "x"}, {"savePath", 1}});
  EXPECT_TRUE(dispatch(bad).handled);
  ASSERT_TRUE(bad.wait_answer().has_value());
  // "x" is a string and passes the read; savePath is the first argument of the wrong type, so only
  // it is named.
  EXPECT_EQ(sent(bad), (std::vector<Sent>{{false, json_string("invalid args `savePath` for command `download_file`: "
                                                             "invalid type: integer `1`, expected a string")}}));
  std::filesystem::remove_all(dir);
}

}  // namespace
