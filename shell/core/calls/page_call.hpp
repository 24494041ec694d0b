#pragma once
// One call of a native command by a page script, as the page-command bridge hands it on: moved,
// never copied, from the bridge to whoever answers it, possibly on another thread.

#include "shell/core/calls/app.hpp"
#include "shell/core/bytes/bulk.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {

struct GrantEntry;
struct ScopeValue;
struct Scope;
class UploadChannel;

// How the answer travels back: `ok` true resolves the page's promise, false rejects it; `json`
// is the answer value as JSON text. Called once, on any thread.
using Responder = std::function<void(bool ok, std::string json)>;
// `reply` made to go out at most once: a failure met after the answer went cannot answer again.
Responder reply_once(Responder reply);

// How a successful answer of raw bytes travels back, where the channel carries bytes (the page
// receives an ArrayBuffer): the source that the bytes are read from (shell/core/bytes/bulk.hpp).
// Called once, on any thread, instead of the Responder.
using BytesResponder = std::function<void(std::shared_ptr<ByteSource> bytes)>;

// The failure of one call that found no memory for its work: that call is refused, and the
// application goes on.
inline constexpr const char* out_of_memory_text = "the application has no memory left for this call";

// The one-shot slot that all handles of a call share; the first answer empties it.
class ResponderSlot {
 public:
  explicit ResponderSlot(Responder r, BytesResponder b = {})
      : responder_(std::move(r)), bytes_responder_(std::move(b)) {}
  // Hands the answer to the responder if it is still there; returns whether it was.
  bool settle(bool ok, std::string json);
  // A successful answer of bytes: to the bytes responder, or, where there is none, to the
  // responder as a JSON array of numbers when the bytes are all there, else as a failure.
  bool settle_bytes(std::shared_ptr<ByteSource> bytes);
  bool answered() const;

 private:
  mutable std::mutex mutex_;
  Responder responder_;
  BytesResponder bytes_responder_;
};

// The arguments as they reached the bridge: a JSON value, or raw bytes.
using CallArguments = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct PageCall {
  std::string command;        // exactly as the page sent it
  CallArguments arguments;
  AppHandle app;              // the application of the calling web view
  std::string window_label;   // the calling window
  std::string webview_label;  // the calling web view
  bool local_page = false;    // the calling frame is a local page
  std::string page_address;   // the calling frame's address
  std::vector<const GrantEntry*> grants;  // what admission found; empty for the app's commands
  // For a page-service command: the allow and deny values of the grant scopes that the admitting
  // entries name, and the service-wide scope of its service (null when it has none). They live
  // as long as the permission gate.
  std::vector<const ScopeValue*> scope_allow;
  std::vector<const ScopeValue*> scope_deny;
  const Scope* service_wide_scope = nullptr;
  bool main_frame = true;     // the calling frame is its web view's main frame
  // The calling document: the token that the relay drew for the page in the calling frame.
  // Resources belong to it.
  std::string document;
  std::shared_ptr<ResponderSlot> responder;
  // The bytes that the page still sends while the command runs, for a command that takes them
  // as they come (shell/core/bytes/byte_upload.hpp); their place in the arguments holds empty bytes.
  std::shared_ptr<UploadChannel> upload;
  // The size of the message that made the call, its text and the bytes held with it: about what
  // its arguments hold (what waits for a service is bounded by it).
  std::uint64_t message_bytes = 0;
};

// The calling document: what the call's resources belong to.
DocumentKey document_of(const PageCall& call);

// Raw bytes: answered to a page they arrive as an ArrayBuffer. `lease`: their room in the bulk
// channel's budget when it was taken before they were made (room_for_bytes); else they are
// counted when they are answered.
struct Bytes {
  std::vector<std::uint8_t> data;
  std::shared_ptr<ByteBudget::Lease> lease = nullptr;
};

// Bytes that a task still produces while the page reads them (shell/core/bytes/byte_pipe.hpp).
struct ByteStream {
  std::shared_ptr<ByteSource> source;
};

// A value already written as JSON text: a large answer (thousands of entries) is written
// straight into one buffer, which is several times quicker than building the value first and
// writing it afterwards. The writer keeps it valid JSON.
struct JsonText {
  std::string text;
};

// A successful answer: a JSON value (a text, a number, null, ...), or raw bytes, whole or
// streamed (an ArrayBuffer in the page either way).
using Reply = std::variant<nlohmann::json, Bytes, ByteStream, JsonText>;
// An answer: a reply that resolves the page's promise, or a failure text that rejects it.
using CommandResult = std::expected<Reply, std::string>;

// The one answer path: a value as its JSON text (a text as a JSON string, a number in decimal
// digits, null as "null"), bytes, whole or streamed, to the bytes responder, a failure text as a JSON string that
// rejects the page's promise. The first answer through any handle of the call's responder slot
// settles the call; later ones find the slot empty. From any thread.
void answer_page_call(PageCall& call, CommandResult result);
void answer_responder(ResponderSlot& slot, CommandResult result);

}  // namespace shell
