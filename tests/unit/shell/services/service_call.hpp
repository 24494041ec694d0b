#pragma once
// Calls a command of a page service as the bridge would and waits for its one answer (a task
// row answers on a task-runner thread).

#include "shell/core/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>

namespace service_test {

struct Answer {
  bool ok = false;
  nlohmann::json value;
  bool operator==(const Answer&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << (a.ok ? "resolved " : "rejected ") << a.value.dump();
  }
};
inline Answer resolved(nlohmann::json value) { return {true, std::move(value)}; }
inline Answer rejected(std::string text) { return {false, std::move(text)}; }

inline Answer call_service(shell::Service& service, std::string_view command, shell::CallArguments arguments,
                           shell::AppHandle app = nullptr) {
  auto answer = std::make_shared<std::promise<Answer>>();
  shell::PageCall call;
  call.command = std::string(command);
  call.arguments = std::move(arguments);
  call.app = app ? std::move(app) : std::make_shared<shell::App>();
  call.responder = std::make_shared<shell::ResponderSlot>([answer](bool ok, std::string text) {
    answer->set_value({ok, nlohmann::json::parse(text)});
  });
  auto future = answer->get_future();
  EXPECT_TRUE(service.handle_command(command, std::move(call))) << command;
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << command << " was not answered";
    return {};
  }
  return future.get();
}

}  // namespace service_test
