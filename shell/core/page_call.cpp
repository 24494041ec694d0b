/*
 * Hands a command's result to the page exactly once through a ResponderSlot. answer_page_call
 * passes the result to answer_responder, which uses settle for errors and JSON, and settle_bytes
 * for byte results. The slot's mutex guards both responders: the first settle takes them, and any
 * later settle returns false.
 */
#include "shell/core/page_call.hpp"

#include "shell/core/json_text.hpp"

namespace shell {

bool ResponderSlot::settle(bool ok, std::string json) {
  std::lock_guard lock(mutex_);
  if (!responder_) return false;
  // Handed over under the lock, so that two answers never interleave; the second finds it empty.
  Responder r = std::move(responder_);
  responder_ = nullptr;
  bytes_responder_ = nullptr;
  r(ok, std::move(json));
  return true;
}

// With a bytes responder, the source is handed over whole. Without one, it is read to its end in
// 4096-byte chunks and answered as JSON. Any state other than bytes or end cancels the source and
// answers ok=false with a JSON string.
bool ResponderSlot::settle_bytes(std::shared_ptr<ByteSource> bytes) {
  std::lock_guard lock(mutex_);
  if (!responder_) return false;
  Responder r = std::move(responder_);
  BytesResponder b = std::move(bytes_responder_);
  responder_ = nullptr;
  bytes_responder_ = nullptr;
  if (b) {
    b(std::move(bytes));
    return true;
  }
  std::vector<std::uint8_t> all;
  std::uint8_t chunk[4096];
  for (;;) {
    const auto read = bytes->read(chunk);
    if (read.state == ByteSource::State::end) break;
    if (read.state != ByteSource::State::bytes) {
      bytes->cancel();
      r(false, json_text(read.state == ByteSource::State::failed ? bytes->failure()
                                                                 : "bytes that are still coming cannot be answered here"));
      return true;
    }
    all.insert(all.end(), chunk, chunk + read.size);
  }
  // As JSON, bytes are the array of their numbers.
  r(true, json_text(nlohmann::json::binary(std::move(all))));
  return true;
}

// The slot counts as answered once responder_ has been taken, or if it was never set.
bool ResponderSlot::answered() const {
  std::lock_guard lock(mutex_);
  return !responder_;
}

DocumentKey document_of(const PageCall& call) { return DocumentKey{call.webview_label, call.document}; }

// An error becomes a JSON string answered with ok=false. JsonText is passed on unchanged, Bytes
// are wrapped as a byte source, and any other value is nlohmann::json, which is serialised.
void answer_responder(ResponderSlot& slot, CommandResult result) {
  if (!result) {
    std::string text;
    append_json_string(text, result.error());
    slot.settle(false, std::move(text));
    return;
  }
  if (auto* bytes = std::get_if<Bytes>(&*result)) {
    slot.settle_bytes(byte_source(std::move(bytes->data)));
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

void answer_page_call(PageCall& call, CommandResult result) {
  // A call without a responder drops its result.
  if (call.responder) answer_responder(*call.responder, std::move(result));
}

}  // namespace shell
