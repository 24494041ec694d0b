#include "shell/services/installed_services.hpp"

#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using nlohmann::json;
using test_support::rejected;
using test_support::resolved;

// An application whose exit path records what it was asked.
struct RecordingApp {
  shell::AppHandle app = std::make_shared<shell::App>();
  std::vector<std::string> requests;
  RecordingApp() {
    app->request_exit = [this](int status) { requests.push_back("exit " + std::to_string(status)); };
    app->request_restart = [this] { requests.push_back("restart"); };
  }
};

TEST(ProcessService, ExitTakesAStatusFrom0To255AndRefusesOthersWithoutEnding) {
  auto service = shell::make_process_service();
  const std::string out_of_range = "invalid args `code` for command `exit`: invalid type: ";
  struct Case {
    json args;
    test_support::Answer answer;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {{{"code", 7}}, resolved(nullptr), {"exit 7"}},
      {{{"code", 255}}, resolved(nullptr), {"exit 255"}},
      {json::object(), resolved(nullptr), {"exit 0"}},
      {{{"code", nullptr}}, resolved(nullptr), {"exit 0"}},
      {{{"code", 256}}, rejected(out_of_range + "integer `256`, expected a whole number from 0 to 255"), {}},
      {{{"code", -1}}, rejected(out_of_range + "integer `-1`, expected a whole number from 0 to 255"), {}},
      {{{"code", 1.5}}, rejected(out_of_range + "floating point `1.5`, expected a whole number from 0 to 255"), {}},
      {{{"code", "7"}}, rejected(out_of_range + "string, expected a whole number from 0 to 255"), {}},
  };
  for (const auto& c : cases) {
    RecordingApp r;
    EXPECT_EQ(test_support::call_service(*service, "exit", c.args, {r.app}), c.answer) << c.args.dump();
    EXPECT_EQ(r.requests, c.requests) << c.args.dump();
  }
}

TEST(ProcessService, RestartAsksTheExitPathForARestart) {
  auto service = shell::make_process_service();
  RecordingApp r;
  EXPECT_EQ(test_support::call_service(*service, "restart", json{{"ignored", 1}}, {r.app}), resolved(nullptr));
  EXPECT_EQ(r.requests, std::vector<std::string>{"restart"});
}

TEST(ProcessService, WithoutAnExitPathTheCallFails) {
  auto service = shell::make_process_service();
  EXPECT_EQ(test_support::call_service(*service, "exit", json::object()),
            rejected("process.exit: the application cannot be ended from here"));
  EXPECT_EQ(test_support::call_service(*service, "restart", json::object()),
            rejected("process.restart: the application cannot be restarted from here"));
}

}  // namespace
