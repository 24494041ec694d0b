#pragma once
// Calls that a relay sends together. When a frame makes many calls in one turn, one message for
// all of them costs the engine one message instead of one each, which is most of a short call's
// cost. A slow call must not hold up the others, so the reply to the batch comes at once with
// the answers that are there, and the relay asks for each of the others on its own.
//
//   {"batch":[<message text>,...]}   each a relay message as the bridge reads it (a JSON text
//                                    inside a JSON string: the page's text cannot change the
//                                    batch's shape). Reply: [<reply>,...], one for each, in
//                                    order, each the bridge's answer text, ["error",<text>] for
//                                    a failure of the bridge itself, or ["later","<key>"] for a
//                                    call that has not answered yet.
//   {"await":"<key>","doc":"<document token>",...}
//                                    the answer of a call that was "later", replied as the
//                                    bridge would have replied to the call itself; only its
//                                    own document may ask for it.
//
// An answer waits for its "await" until its document or its web view goes; an await that
// waits then fails.

#include "shell/core/calls/page_call.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace shell {

class CallBatches : public std::enable_shared_from_this<CallBatches> {
 public:
  // Handles `message` when it is a batch or an await and returns true; false for any other
  // message, which the caller handles itself. `one` handles one message of a batch. Main
  // thread; the answers may come on any thread. Held by a shared pointer: answers still out
  // keep it.
  bool handle(std::string_view message, const std::string& webview, Responder& reply,
              const std::function<void(std::string_view, Responder)>& one);

  // What waits for a document or a web view goes with it.
  void close_document(const std::string& webview, const std::string& document);
  void close_webview(const std::string& webview);

  // Answers that wait for their "await", or awaits that wait for their answer.
  std::size_t waiting() const;

 private:
  struct Later {
    std::string webview;
    std::string document;
    std::optional<std::pair<bool, std::string>> answer;
    Responder reply;
  };
  // The key of a call that answers later.
  std::string open(const std::string& webview, const std::string& document);
  void settle(const std::string& key, bool ok, std::string json);
  void await(const std::string& key, const std::string& webview, const std::string& document, Responder reply);
  // Drops what `gone` picks; an await that waits there is answered with a failure.
  void close_where(const std::function<bool(const Later&)>& gone);

  mutable std::mutex mutex_;
  std::map<std::string, Later> later_;
  std::uint64_t next_ = 0;
};

}  // namespace shell
