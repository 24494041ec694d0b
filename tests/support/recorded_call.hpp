#pragma once
// A page call made as the bridge makes it (application, calling web view and document, a slot
// with a bytes responder), whose responder records every answer it is given, from any thread:
// what the unit tests of commands and page services hand to the code under test.

#include "shell/core/bytes/bulk.hpp"
#include "shell/core/calls/page_call.hpp"
#include "shell/core/calls/service.hpp"
#include "shell/core/lifetime/main_queue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// One answer: resolved (ok) or rejected, with its JSON text and that text read; or resolved with
// bytes (the value then null and the text empty). Bytes that failed while they were read are a
// rejection with their reason.
struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::string text;
  std::optional<std::vector<std::uint8_t>> bytes;
  friend bool operator==(const Answer& a, const Answer& b) {
    return a.ok == b.ok && a.value == b.value && a.bytes == b.bytes;
  }
  friend std::ostream& operator<<(std::ostream& o, const Answer& a) {
    return o << (a.ok ? "resolved " : "rejected ") << a.value.dump() << (a.bytes ? " (bytes)" : "");
  }
};
inline Answer resolved(nlohmann::json v) { return {true, std::move(v), {}, std::nullopt}; }
inline Answer rejected(nlohmann::json v) { return {false, std::move(v), {}, std::nullopt}; }

// All the bytes of a source, read as the web engine reads them (never waiting inside a read),
// or why they failed; a generous limit for bytes that never come.
inline std::expected<std::vector<std::uint8_t>, std::string> drain(shell::ByteSource& source) {
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[8192];
  for (;;) {
    const auto read = source.read(chunk);
    switch (read.state) {
      case shell::ByteSource::State::bytes: out.insert(out.end(), chunk, chunk + read.size); break;
      case shell::ByteSource::State::end: return out;
      case shell::ByteSource::State::failed: return std::unexpected(source.failure());
      case shell::ByteSource::State::later: {
        auto ready = std::make_shared<std::promise<void>>();
        auto readable = ready->get_future();
        source.when_readable([ready] { ready->set_value(); });
        if (readable.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
          return std::unexpected(std::string("no bytes came"));
      }
    }
  }
}

// Where a call comes from.
struct Caller {
  shell::AppHandle app;  // a new application when null
  std::string webview = "main";
  std::string document = "doc-1";
  bool bytes_channel = true;  // the slot has a bytes responder, as the bridge's have
};

class RecordedCall {
 public:
  RecordedCall(std::string command, shell::CallArguments args, Caller from) : state_(std::make_shared<State>()) {
    call.command = std::move(command);
    call.arguments = std::move(args);
    call.app = from.app ? std::move(from.app) : std::make_shared<shell::App>();
    call.window_label = from.webview;
    call.webview_label = std::move(from.webview);
    call.document = std::move(from.document);
    call.local_page = true;
    // As the bridge's admission does, the call makes its document live.
    call.app->resources->open_document(shell::DocumentKey{call.webview_label, call.document});
    shell::BytesResponder bytes;
    if (from.bytes_channel)
      bytes = [s = state_](std::shared_ptr<shell::ByteSource> source) { s->record({true, nullptr, {}, {}}, std::move(source)); };
    call.responder = std::make_shared<shell::ResponderSlot>(
        [s = state_](bool ok, std::string text) {
          auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
          s->record({ok, std::move(value), std::move(text), std::nullopt});
        },
        std::move(bytes));
  }
  explicit RecordedCall(std::string command = {}, shell::CallArguments args = nlohmann::json::object(),
                        shell::AppHandle app = nullptr)
      : RecordedCall(std::move(command), std::move(args), Caller{std::move(app)}) {}

  // The call to hand on (moved out by the code under test); the record stays here.
  shell::PageCall call;

  std::vector<Answer> answers() const {
    read_bytes();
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
    {
      std::unique_lock lock(state_->mutex);
      if (!state_->changed.wait_for(lock, limit, [&] { return !state_->answers.empty(); })) return std::nullopt;
    }
    read_bytes();
    std::lock_guard lock(state_->mutex);
    return state_->answers.front();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Answer> answers;
    // Answers of bytes not read yet: the index of the answer and the source of its bytes.
    std::vector<std::pair<std::size_t, std::shared_ptr<shell::ByteSource>>> unread;
    void record(Answer a, std::shared_ptr<shell::ByteSource> source = nullptr) {
      std::lock_guard lock(mutex);
      if (source) unread.emplace_back(answers.size(), std::move(source));
      answers.push_back(std::move(a));
      changed.notify_all();
    }
  };
  // Bytes answered from a source are read when the test looks at them, outside the lock: their
  // producer may still be at work.
  void read_bytes() const {
    for (;;) {
      std::pair<std::size_t, std::shared_ptr<shell::ByteSource>> next;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->unread.empty()) return;
        next = std::move(state_->unread.front());
        state_->unread.erase(state_->unread.begin());
      }
      auto bytes = drain(*next.second);
      std::lock_guard lock(state_->mutex);
      Answer& answer = state_->answers[next.first];
      if (bytes) {
        answer.bytes = std::move(*bytes);
      } else {
        answer = {false, bytes.error(), {}, std::nullopt};
      }
    }
  }
  std::shared_ptr<State> state_;
};

// Calls a command of a page service as the bridge would and waits for its one answer (a task
// row answers on a task-runner thread); a test failure when the service does not take it or
// answers other than once.
inline Answer call_service(shell::Service& service, std::string_view command, shell::CallArguments arguments,
                           Caller from = {}) {
  RecordedCall recorded("plugin:" + std::string(service.name()) + "|" + std::string(command), std::move(arguments),
                        std::move(from));
  EXPECT_TRUE(service.handle_command(command, std::move(recorded.call))) << command;
  auto answer = recorded.wait_answer();
  EXPECT_TRUE(answer.has_value()) << command << ": no answer";
  EXPECT_EQ(recorded.answers().size(), 1u) << command;
  return answer.value_or(Answer{});
}

// The same, called on the main thread for a row that answers there only after work elsewhere (a
// main-thread row whose costly arguments are read on the blocking pool first): the main queue
// runs while the answer is awaited, as the event loop would run it.
inline Answer call_service_on_main(shell::Service& service, std::string_view command, shell::CallArguments arguments,
                                   Caller from = {}) {
  RecordedCall recorded("plugin:" + std::string(service.name()) + "|" + std::string(command), std::move(arguments),
                        std::move(from));
  EXPECT_TRUE(service.handle_command(command, std::move(recorded.call))) << command;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<Answer> answer;
  while (!(answer = recorded.wait_answer(std::chrono::seconds(0))) && std::chrono::steady_clock::now() < limit) {
    shell::run_main_queue();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(answer.has_value()) << command << ": no answer";
  EXPECT_EQ(recorded.answers().size(), 1u) << command;
  return answer.value_or(Answer{});
}

}  // namespace test_support
