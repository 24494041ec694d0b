#pragma once
// Calls a command of a page service as the bridge would and waits for its answer (a task row
// answers on a task-runner thread).

#include "shell/core/service.hpp"

#include "../service_call.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace service_test {

inline Answer call_service(shell::Service& service, std::string_view command, shell::CallArguments arguments,
                           shell::AppHandle app = std::make_shared<shell::App>()) {
  auto answers = std::make_shared<Answers>();
  const Caller caller{std::move(app)};
  auto call = caller.make("plugin:" + std::string(service.name()) + "|" + std::string(command), std::move(arguments),
                          answers);
  EXPECT_TRUE(service.handle_command(command, std::move(call))) << command;
  return answers->wait();
}

}  // namespace service_test
