#pragma once
// A page call whose responder records every answer it is given, from any thread: what the unit
// tests of commands and page services hand to the code under test.

#include "shell/core/page_call.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace test_support {

// One answer: resolved (ok) or rejected, with its JSON text and that text read.
struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::string text;
  friend bool operator==(const Answer& a, const Answer& b) { return a.ok == b.ok && a.value == b.value; }
  friend std::ostream& operator<<(std::ostream& o, const Answer& a) {
    return o << (a.ok ? "resolved " : "rejected ") << a.value.dump();
  }
};
inline Answer resolved(nlohmann::json v) { return {true, std::move(v), {}}; }
inline Answer rejected(nlohmann::json v) { return {false, std::move(v), {}}; }

class RecordedCall {
 public:
  explicit RecordedCall(std::string command = {}, shell::CallArguments args = nlohmann::json::object(),
                        shell::AppHandle app = nullptr)
      : state_(std::make_shared<State>()) {
    call.command = std::move(command);
    call.arguments = std::move(args);
    call.app = app ? std::move(app) : std::make_shared<shell::App>();
    call.local_page = true;
    call.responder = std::make_shared<shell::ResponderSlot>([s = state_](bool ok, std::string text) {
      std::lock_guard lock(s->mutex);
      auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      s->answers.push_back({ok, std::move(value), std::move(text)});
      s->changed.notify_all();
    });
  }

  // The call to hand on (moved out by the code under test); the record stays here.
  shell::PageCall call;

  std::vector<Answer> answers() const {
    std::lock_guard lock(state_->mutex);
    return state_->answers;
  }
  // The one answer given so far; a test failure when there is none or more than one.
  Answer only_answer() const {
    auto all = answers();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Answer{} : all.front();
  }
  // Waits for the first answer, within a generous limit.
  std::optional<Answer> wait_answer(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, limit, [&] { return !state_->answers.empty(); })) return std::nullopt;
    return state_->answers.front();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Answer> answers;
  };
  std::shared_ptr<State> state_;
};

}  // namespace test_support
