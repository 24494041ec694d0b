#pragma once
// Page calls for the tests of the command framework and the services on it: made as the bridge
// makes them (application, web view, document), answered into a record that a test can wait for.

#include "shell/core/bulk.hpp"
#include "shell/core/page_call.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <future>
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

// The answers of one call.
class Answers {
 public:
  void record(bool ok, const std::string& text) {
    std::lock_guard lock(mutex_);
    ++answer_.count;
    answer_.ok = ok;
    answer_.value = text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
    cv_.notify_all();
  }
  // An answer of bytes, read when the test waits for it: a producer may still be at work.
  void record(std::shared_ptr<shell::ByteSource> source) {
    std::lock_guard lock(mutex_);
    ++answer_.count;
    source_ = std::move(source);
    cv_.notify_all();
  }
  // The answer once there is one; count 0 when none came within the (generous) limit. Bytes
  // that fail are a failure with their reason.
  Answer wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return answer_.count > 0; });
    if (auto source = std::exchange(source_, nullptr)) {
      lock.unlock();
      auto bytes = drain(*source);
      lock.lock();
      answer_.ok = bytes.has_value();
      if (bytes) answer_.bytes = std::move(*bytes);
      else answer_.value = bytes.error();
    }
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
  std::shared_ptr<shell::ByteSource> source_;
};

struct Caller {
  shell::AppHandle app;
  std::string webview = "main";
  std::string document = "doc-1";
  bool bytes_channel = true;  // the slot has a bytes responder, as the bridge's have

  // A call of `command` ("plugin:<service>|<name>") with these arguments.
  shell::PageCall make(std::string command, shell::CallArguments arguments, std::shared_ptr<Answers> answers) const {
    shell::PageCall call;
    call.command = std::move(command);
    call.arguments = std::move(arguments);
    call.app = app;
    call.window_label = webview;
    call.webview_label = webview;
    call.document = document;
    call.local_page = true;
    shell::BytesResponder bytes;
    if (bytes_channel) bytes = [answers](std::shared_ptr<shell::ByteSource> b) { answers->record(std::move(b)); };
    call.responder = std::make_shared<shell::ResponderSlot>(
        [answers](bool ok, std::string text) { answers->record(ok, text); }, std::move(bytes));
    return call;
  }
};

}  // namespace service_test
