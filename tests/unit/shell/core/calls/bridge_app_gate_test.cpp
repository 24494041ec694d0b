// Admission with the application's own permission gate, as the generated context makes it.

#include "context/context.hpp"
#include "shell/core/calls/bridge.hpp"
#include "shell/core/calls/events.hpp"
#include "shell/core/calls/plugin.hpp"
#include "shell/services/builtin_services.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

class AnsweringStore : public shell::Plugin {
 public:
  std::string_view name() const override { return "store"; }
  bool handle_command(std::string_view command, shell::PageCall&& call) override {
    shell::answer_page_call(call, std::string(command));
    return true;
  }
};

TEST(BridgeWithTheApplicationsGate, LocalRemoteAndUnknownNames) {
  // Built once, from no arguments; the bridge below takes its gate, so admission follows the
  // application's own permission table.
  static const shell::GeneratedContext context = context::build_context({});
  auto app = std::make_shared<shell::App>();
  app->events = std::make_shared<shell::EventBroadcaster>();
  app->events->attach_webview("main", [](std::string) {});
  app->plugins.push_back(std::make_shared<AnsweringStore>());
  app->builtin_services = shell::make_builtin_services();
  shell::Bridge bridge(app, context.gate);
  ASSERT_TRUE(bridge.set_content_address("dovrin://localhost").has_value());
  bridge.register_custom_scheme("asset");
  std::vector<std::string> dispatched;
  // Records each application command that passed admission; only find_port is answered, and any
  // other returns false, which the bridge reports as "not found".
  bridge.set_command_dispatcher([&](shell::PageCall&& call) {
    dispatched.push_back(call.command);
    if (call.command != "find_port") return false;
    shell::answer_page_call(call, std::uint16_t{8080});
    return true;
  });

  struct Case {
    const char* url;
    const char* command;
    json answer;
  };
  // Each expected answer is [ok, value] as the page reads it: https, http loopback and file pages
  // reach the store's get, set and keys, while ftp pages and commands the gate does not name are
  // refused.
  const std::vector<Case> cases = {
      {"dovrin://localhost/", "find_port", {true, 8080}},
      {"asset://localhost/index.html", "find_port", {true, 8080}},
      {"https://site.example/", "find_port", {false, "Command find_port not allowed by ACL"}},
      {"https://site.example/", "no_such_command", {false, "Command no_such_command not allowed by ACL"}},
      {"dovrin://localhost/", "no_such_command", {false, "Command no_such_command not found"}},
      {"https://site.example/", "plugin:store|get", {true, "get"}},
      {"http://127.0.0.1:8080/x", "plugin:store|set", {true, "set"}},
      {"file:///home/user/page.html", "plugin:store|keys", {true, "keys"}},
      {"ftp://site.example/", "plugin:store|get", {false, "Command plugin:store|get not allowed by ACL"}},
      {"https://site.example/", "plugin:store|no_such", {false, "Command plugin:store|no_such not allowed by ACL"}},
      {"https://site.example/", "plugin:nothing|get", {false, "Command plugin:nothing|get not allowed by ACL"}},
      {"https://site.example/", "plugin:core:store|get", {false, "Command plugin:core:store|get not allowed by ACL"}},
      {"https://site.example/", "plugin:event|emit", {true, nullptr}},
  };
  // Every case is answered before handle_message returns, so exactly one reply is there to read
  // right after the call.
  for (const auto& c : cases) {
    std::vector<std::string> replies;
    std::string message = json{{"cmd", c.command}, {"url", c.url}, {"main", true}, {"args", {{"event", "e"}}}}.dump();
    bridge.handle_message(message, "main", "main", [&](bool, std::string text) { replies.push_back(text); });
    ASSERT_EQ(replies.size(), 1u) << c.command;
    EXPECT_EQ(json::parse(replies[0]), c.answer) << c.url << " " << c.command;
  }
  // Admission refused the remote page's application commands before the dispatcher saw them.
  EXPECT_EQ(dispatched, (std::vector<std::string>{"find_port", "find_port", "no_such_command"}));
}

}  // namespace
