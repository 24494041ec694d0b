#pragma once
// The native end of the page-command bridge, independent of the windowing backend.
//
// The channel (shell/js/relay.js runs in the shell's own script world of every frame):
//
//   page API --DOM event "shell-call"--> relay --postMessage(message)--> backend --> Bridge
//   page API <--DOM event "shell-answer"-- relay <--reply of postMessage-- backend <-- Bridge
//
// Message, a JSON text that the relay writes:
//   {"cmd":"<command name>","url":"<the frame's location.href>","main":<true in the main frame>,
//    "doc":"<document token>","args":<the argument value>}
//   {"note":"gone","url":...,"main":...,"doc":...}              a document that called went.
// A message too large to travel as one text goes as a head without "args" and "parts" but with
//   "text":<byte length>, answered ["send","<ticket>",<piece size>]: its whole text (the message
//   as above) follows through the bulk channel as UTF-8 bytes, and is read off the main thread.
// Arguments that hold bytes add "parts":[[<path>,<length>],...]: for each byte value, in order,
// the keys and indexes that lead to it from the arguments (where the message has null) and
// its length; a message whose arguments are bytes has no "args" and one part with the path [].
// The bytes themselves follow through the bulk channel (shell/core/bytes/bulk.hpp).
// The relay reads the address and draws the document token itself, in its own world, so a page
// can give neither a false address nor another document's token.
//
// Answer: the bridge calls the backend's reply exactly once, with ok = true and the text
//   [true,<value>]      the page's promise resolves with <value>
//   [false,<value>]     the page's promise rejects with <value>
//   ["bytes","<ticket>",<size, or null>,<piece size>]
//                        the answer is bytes, which the relay fetches under the ticket in
//                        pieces (shell/core/bytes/bulk.hpp); without a size, a shorter piece is the last
//   ["send","<ticket>",<piece size>]
//                        the call waits for its bytes, which the relay sends under the ticket
//                        in pieces; the response to the last piece carries the answer
//   ["json","<ticket>",<size>,<piece size>,<ok>]
//                        an answer [<ok>,<value>] whose value's JSON text is larger than
//                        large_answer_bytes: the relay fetches the text under the ticket as
//                        it fetches bytes, and the page reads it there
// which the backend hands back as the reply value of postMessage (a string, or the value read
// from it). Failure messages (ok = false) are the backend's own failures, with which the relay
// rejects the page's promise. The reply may come on any thread. A note is answered [true,null].
//
// Resources (shell/core/lifetime/resources.hpp) belong to (web view, document token): an admitted call
// makes its document live, and a "gone" note ends it and lets go of its resources. (A new page in
// the main frame ends every document of the web view: shell/core/calls/page_channel.hpp.)

#include "shell/base/url.hpp"
#include "shell/core/calls/page_call.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// An answer's JSON text past this size travels to the relay as bytes of the bulk channel: never
// as a script value made on the main thread. The relay sends a message past it the same way.
inline constexpr std::size_t large_answer_bytes = std::size_t{64} << 10;
// The most bytes that one call may send to be held whole (bytes beside values, or a message's
// text): announced past it, the call is refused once it is admitted, before a byte is taken.
inline constexpr std::uint64_t max_held_call_bytes = std::uint64_t{256} << 20;
// The longest command name that a message may carry.
inline constexpr std::size_t max_command_name_bytes = 1024;

class Plugin;

class PermissionGate;
struct CallingPage;
struct GateDecision;

// Bytes that a call's arguments hold, as its message announces them.
struct BytePart {
  std::vector<nlohmann::json> path;  // keys and indexes from the arguments; none: the arguments themselves
  std::uint64_t length = 0;
};

// One message of a relay, read.
struct BridgeMessage {
  enum class Note { none, gone };
  std::string command;
  CallArguments arguments;
  std::string frame_address;
  bool main_frame = true;
  std::string document;  // the calling document's token; empty where a message has none
  Note note = Note::none;
  // The arguments nest deeper than max_arguments_depth: they were not read, and the call is refused
  // once admitted.
  bool arguments_too_deep = false;
  // The byte parts of the arguments, which hold an empty byte value at each part's place.
  std::vector<BytePart> parts;
  // A head: the message's whole text follows as this many bytes.
  std::optional<std::uint64_t> text_length;
  // The message's text and its byte parts, in bytes.
  std::uint64_t size = 0;
};

// Reads a relay's message; the error says what is wrong with it.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

// The application's command dispatcher: takes an admitted page call whose name has no
// "plugin:" prefix; false when it does not handle the name (it has then not answered).
using CommandDispatcher = std::function<bool(PageCall&&)>;

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // `gate` must outlive the bridge.
  Bridge(AppHandle app, const PermissionGate& gate);

  // Pages whose address has this address's scheme and host are local ("scheme://host").
  std::expected<void, std::string> set_content_address(std::string_view address);
  // Every page of a custom scheme registered with the shell is local.
  void register_custom_scheme(std::string scheme);
  bool is_local_page(const Url& address) const;

  // Until set, every application command is reported unhandled.
  void set_command_dispatcher(CommandDispatcher dispatcher);

  // Main thread: one message of a frame's relay in the web view `webview_label` of the window
  // `window_label`. `reply` is called once (see above), possibly later and on another thread.
  void handle_message(std::string_view message, std::string_view window_label, std::string_view webview_label,
                      Responder reply);
  // The same for a message already read.
  void handle_call(BridgeMessage message, std::string_view window_label, std::string_view webview_label,
                   Responder reply);

 private:
  // Starts an admitted call, or first takes its bytes.
  void go_on(PageCall&& call, std::vector<BytePart> parts, const Responder& reply);
  // Answers an admitted call that holds bytes with a ticket under which its page sends them;
  // the call starts when they have come.
  void wait_for_bytes(PageCall&& call, std::vector<BytePart> parts, const Responder& reply);
  // The same for a message's text: read off the main thread once it has come, then the call
  // goes on as if it had come whole.
  void wait_for_text(PageCall&& call, std::uint64_t length, const Responder& reply);
  void text_came(PageCall&& call, std::vector<std::uint8_t> text, const Responder& reply);
  PageCall make_call(BridgeMessage& message, const CallingPage& page, GateDecision& decision,
                     std::string_view window_label, std::string_view webview_label) const;
  // The slot of an admitted call whose answers go out through `reply`.
  std::shared_ptr<ResponderSlot> answer_slot(const PageCall& call, const Responder& reply) const;
  // Starts a call whose command takes its one byte part as it comes.
  void start_with_upload(PageCall&& call, const BytePart& part, const Responder& reply);
  // The page service of a "plugin:<service>|<command>" call and its command, if there is one.
  std::pair<Plugin*, std::string_view> service_of(std::string_view command) const;
  // Routes an admitted call and answers it when nobody takes it.
  void start(PageCall&& call);
  // Hands an admitted call to its page service or to the dispatcher; false when nobody took it.
  bool route(PageCall&& call);
  // The frame's address read as a URL, or null when it is none. Calls come in runs from one
  // frame, and reading an address costs more than the rest of admission: the last one is kept.
  const Url* frame_url(const std::string& address);

  AppHandle app_;
  const PermissionGate* gate_;
  std::string content_scheme_;
  std::string content_host_;
  std::vector<std::string> custom_schemes_;
  CommandDispatcher dispatcher_;
  std::string last_address_;
  std::optional<Url> last_url_;  // empty when the last address was not a URL
  bool have_last_ = false;
};

}  // namespace shell
