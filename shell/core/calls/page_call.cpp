#include "shell/core/calls/page_call.hpp"

#include "shell/core/bytes/json_text.hpp"

#include <atomic>
#include <new>
#include <stdexcept>

namespace shell {

namespace {

// What carries an answer to the page may itself fail (no memory for its text): nothing of that
// leaves for the thread that answered; the page is told where it still can be.
void deliver(const Responder& r, bool ok, std::string json) {
  try {
    r(ok, std::move(json));
    return;
  } catch (...) {
  }
  try {
    r(false, json_text(out_of_memory_text));
  } catch (...) {
  }
}

}  // namespace

bool ResponderSlot::settle(bool ok, std::string json) {
  std::lock_guard lock(mutex_);
  if (!responder_) return false;
  // Handed over under the lock, so that two answers never interleave; the second finds it empty.
  Responder r = std::move(responder_);
  responder_ = nullptr;
  bytes_responder_ = nullptr;
  deliver(r, ok, std::move(json));
  return true;
}

bool ResponderSlot::settle_bytes(std::shared_ptr<ByteSource> bytes) {
  std::lock_guard lock(mutex_);
  if (!responder_) return false;
  Responder r = std::move(responder_);
  BytesResponder b = std::move(bytes_responder_);
  responder_ = nullptr;
  bytes_responder_ = nullptr;
  if (b) {
    try {
      b(std::move(bytes));
    } catch (...) {
      deliver(r, false, json_text(out_of_memory_text));
    }
    return true;
  }
  std::string answer;
  bool ok = false;
  try {
    std::vector<std::uint8_t> all;
    std::uint8_t chunk[4096];
    for (;;) {
      const auto read = bytes->read(chunk);
      if (read.state == ByteSource::State::end) break;
      if (read.state != ByteSource::State::bytes) {
        bytes->cancel();
        throw std::runtime_error(read.state == ByteSource::State::failed
                                     ? bytes->failure()
                                     : "bytes that are still coming cannot be answered here");
      }
      all.insert(all.end(), chunk, chunk + read.size);
    }
    // As JSON, bytes are the array of their numbers.
    answer = json_text(nlohmann::json::binary(std::move(all)));
    ok = true;
  } catch (const std::bad_alloc&) {
    bytes->cancel();
    answer = json_text(out_of_memory_text);
  } catch (const std::exception& e) {
    answer = json_text(e.what());
  }
  deliver(r, ok, std::move(answer));
  return true;
}

bool ResponderSlot::answered() const {
  std::lock_guard lock(mutex_);
  return !responder_;
}

Responder reply_once(Responder reply) {
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [reply = std::move(reply), used](bool ok, std::string json) {
    if (!used->exchange(true)) reply(ok, std::move(json));
  };
}

DocumentKey document_of(const PageCall& call) { return DocumentKey{call.webview_label, call.document}; }

namespace {

void answer_now(ResponderSlot& slot, CommandResult result) {
  if (!result) {
    std::string text;
    append_json_string(text, result.error());
    slot.settle(false, std::move(text));
    return;
  }
  if (auto* bytes = std::get_if<Bytes>(&*result)) {
    slot.settle_bytes(byte_source(std::move(bytes->data), bytes->lease ? std::move(*bytes->lease) : ByteBudget::Lease{}));
    return;
  }
  if (auto* stream = std::get_if<ByteStream>(&*result)) {
    slot.settle_bytes(std::move(stream->source));
    return;
  }
  if (auto* text = std::get_if<JsonText>(&*result)) {
    slot.settle(true, std::move(text->text));
    return;
  }
  slot.settle(true, json_text(std::get<nlohmann::json>(*result)));
}

}  // namespace

void answer_responder(ResponderSlot& slot, CommandResult result) {
  try {
    answer_now(slot, std::move(result));
  } catch (...) {
    // Writing the answer's text found no memory: the call is refused instead.
    slot.settle(false, json_text(out_of_memory_text));
  }
}

void answer_page_call(PageCall& call, CommandResult result) {
  if (call.responder) answer_responder(*call.responder, std::move(result));
}

}  // namespace shell
