#pragma once
// Page calls for the tests of the command framework and the services on it: made as the bridge
// makes them (application, web view, document), answered into a record that a test can wait for.

#include "shell/core/page_call.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace service_test {

struct Answer {
  bool ok = false;
  nlohmann::json value;                        // read from the JSON text
  std::optional<std::vector<std::uint8_t>> bytes;  // a bytes answer
  int count = 0;                               // how many answers reached the responder
};

inline bool operator==(const Answer& a, const Answer& b) {
  return a.ok == b.ok && a.value == b.value && a.bytes == b.bytes && a.count == b.count;
}
inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok " : "failed ") << a.value.dump() << (a.bytes ? " (bytes)" : "") << " x" << a.count;
}
inline Answer ok(nlohmann::json value) { return {true, std::move(value), std::nullopt, 1}; }
inline Answer failed(std::string text) { return {false, std::move(text), std::nullopt, 1}; }

// The answers of one call.
class Answers {
 public:
  void record(bool ok, const std::string& text, std::optional<std::vector<std::uint8_t>> bytes) {
    std::lock_guard lock(mutex_);
    ++answer_.count;
    answer_.ok = ok;
    answer_.value = text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
    answer_.bytes = std::move(bytes);
    cv_.notify_all();
  }
  // The answer once there is one; count 0 when none came within the (generous) limit.
  Answer wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return answer_.count > 0; });
    return answer_;
  }
  Answer now() {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Answer answer_;
};

struct Caller {
  shell::AppHandle app;
  std::string webview = "main";
  std::string document = "doc-1";
  bool bytes_channel = true;  // the slot has a bytes responder, as the bridge's have

  // A call of `command` ("plugin:<service>|<name>") with these arguments; as the bridge's
  // admission does, it makes the document live.
  shell::PageCall make(std::string command, shell::CallArguments arguments, std::shared_ptr<Answers> answers) const {
    if (app) app->resources->open_document(shell::DocumentKey{webview, document});
    shell::PageCall call;
    call.command = std::move(command);
    call.arguments = std::move(arguments);
    call.app = app;
    call.window_label = webview;
    call.webview_label = webview;
    call.document = document;
    call.local_page = true;
    shell::BytesResponder bytes;
    if (bytes_channel)
      bytes = [answers](std::vector<std::uint8_t> b) { answers->record(true, "", std::move(b)); };
    call.responder = std::make_shared<shell::ResponderSlot>(
        [answers](bool ok, std::string text) { answers->record(ok, text, std::nullopt); }, std::move(bytes));
    return call;
  }
};

}  // namespace service_test
