#include "shell/core/bridge.hpp"

#include "shell/acl/gate.hpp"
#include "shell/base/url.hpp"
#include "shell/core/json_text.hpp"
#include "shell/core/plugin.hpp"
#include "shell/core/service.hpp"

#include <algorithm>
#include <cctype>
#include <new>

namespace shell {
namespace {

constexpr std::string_view service_prefix = "plugin:";
constexpr std::string_view bytes_answer_prefix = "shell-bytes:";

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::unexpected("bytes are not base64: length is not a multiple of 4");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text.substr(0, text.size() - padding)) {
    int v = value_of(c);
    if (v < 0) return std::unexpected("bytes are not base64: unexpected character");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4 + bytes_answer_prefix.size());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (rest == 2 ? std::uint32_t(bytes[i + 1]) << 8 : 0);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += rest == 2 ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The answer as the relay reads it: [ok,<value>].
Responder relay_answer(Responder reply) {
  return [reply = std::move(reply)](bool ok, std::string json) {
    std::string text;
    text.reserve(json.size() + 8);
    text += ok ? "[true," : "[false,";
    text += json;
    text += ']';
    reply(true, std::move(text));
  };
}

// A bytes answer as the relay reads it: the failure text "shell-bytes:" and the base64 text.
// The web engine carries a reply's failure text as a plain string, twice as fast as a reply
// value, which it first makes into a script value in this process and keeps until that
// process's collector runs.
BytesResponder relay_bytes_answer(Responder reply) {
  return [reply = std::move(reply)](std::vector<std::uint8_t> bytes) {
    std::string text = encode_base64(bytes);
    bytes = {};
    text.insert(0, bytes_answer_prefix);
    reply(false, std::move(text));
  };
}

void refuse(const Responder& reply, std::string text) {
  relay_answer(reply)(false, json_text(text));
}

// Reads a message whose arguments nest too deep: only the top level's texts and booleans, so
// that the call can still be admitted and answered. The reader itself works without recursion.
nlohmann::json read_message_head(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  return nlohmann::json::parse(
      text,
      [](int depth, Event event, const nlohmann::json& parsed) {
        if (event == Event::key && depth == 1) return parsed == "cmd" || parsed == "url" || parsed == "main";
        return depth == 0 || (event != Event::object_start && event != Event::array_start);
      },
      false);
}

// What the JSON reader found wrong, without its own prefix or the text it had read (a page's
// text, which can be large): "invalid string: surrogate U+D800..U+DBFF must be followed by
// U+DC00..U+DFFF at byte 31".
std::string json_syntax_reason(const nlohmann::json::parse_error& e) {
  std::string_view what = e.what();
  if (auto dash = what.find(" - "); dash != std::string_view::npos) what.remove_prefix(dash + 3);
  else if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  if (auto last = what.find("; last read:"); last != std::string_view::npos) what = what.substr(0, last);
  return std::string(what) + " at byte " + std::to_string(e.byte);
}

}  // namespace

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  // The arguments sit one level inside the message.
  const bool too_deep = json_text_deeper_than(text, max_json_depth + 1);
  // The JSON reader takes a raw NUL for the end of the text and would ignore what follows.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("the message is not valid JSON: a raw NUL byte at byte " + std::to_string(nul + 1));
  nlohmann::json doc;
  if (too_deep) {
    doc = read_message_head(text);
  } else {
    try {
      doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
      return std::unexpected("the message is not valid JSON: " + json_syntax_reason(e));
    }
  }
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("the message is not a JSON object");
  BridgeMessage m;
  auto url = doc.find("url");
  if (url == doc.end() || !url->is_string()) return std::unexpected("the message has no frame address");
  m.frame_address = url->get<std::string>();
  auto main = doc.find("main");
  m.main_frame = main == doc.end() || !main->is_boolean() || main->get<bool>();
  if (auto token = doc.find("doc"); token != doc.end()) {
    if (!token->is_string()) return std::unexpected("the message's document token is not a text");
    m.document = token->get<std::string>();
  }
  if (auto note = doc.find("note"); note != doc.end()) {
    if (*note != "gone") return std::unexpected("the message's note is not \"gone\"");
    m.note = BridgeMessage::Note::gone;
    return m;
  }
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return std::unexpected("the message has no command name");
  m.command = cmd->get<std::string>();
  auto args = doc.find("args");
  auto bytes = doc.find("bytes");
  if (too_deep) {
    m.arguments = nlohmann::json::object();
    m.arguments_too_deep = true;
  } else if (bytes != doc.end()) {
    if (args != doc.end() || !bytes->is_string()) return std::unexpected("the message's bytes are not a base64 text");
    auto decoded = decode_base64(bytes->get_ref<const std::string&>());
    if (!decoded) return std::unexpected(decoded.error());
    m.arguments = std::move(*decoded);
  } else if (args != doc.end()) {
    m.arguments = std::move(*args);
  } else {
    m.arguments = nlohmann::json::object();
  }
  return m;
}

Bridge::Bridge(AppHandle app, const PermissionGate& gate) : app_(std::move(app)), gate_(&gate) {}

std::expected<void, std::string> Bridge::set_content_address(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return std::unexpected("content address `" + std::string(address) + "`: " + url.error());
  content_scheme_ = url->scheme;
  content_host_ = url->host.value_or("");
  return {};
}

void Bridge::register_custom_scheme(std::string scheme) {
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::ranges::find(custom_schemes_, scheme) == custom_schemes_.end()) custom_schemes_.push_back(std::move(scheme));
}

bool Bridge::is_local_page(const Url& address) const {
  if (std::ranges::find(custom_schemes_, address.scheme) != custom_schemes_.end()) return true;
  return !content_scheme_.empty() && address.scheme == content_scheme_ &&
         address.host.value_or("") == content_host_;
}

void Bridge::set_command_dispatcher(CommandDispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }

void Bridge::handle_message(std::string_view message, std::string_view window_label,
                            std::string_view webview_label, Responder reply) {
  auto m = parse_bridge_message(message);
  if (!m) return refuse(reply, "invalid message from the page: " + m.error());
  handle_call(std::move(*m), window_label, webview_label, std::move(reply));
}

void Bridge::handle_call(BridgeMessage message, std::string_view window_label, std::string_view webview_label,
                         Responder reply) {
  if (message.note == BridgeMessage::Note::gone) {
    if (app_) app_->resources->close_document(webview_label, message.document);
    return relay_answer(std::move(reply))(true, "null");
  }
  // Admission decides by the frame that made the call; an address that does not parse is a
  // remote page that no remote grant matches.
  const Url* address = frame_url(message.frame_address);
  CallingPage page{address && is_local_page(*address), address};
  GateDecision decision = gate_->decide(message.command, window_label, webview_label, page);
  if (!decision.admitted) return refuse(reply, "Command " + message.command + " not allowed by ACL");
  // The document is live from its first admitted call until it goes: what is made for it till
  // then is kept.
  if (app_) app_->resources->open_document(DocumentKey{std::string(webview_label), message.document});
  if (message.arguments_too_deep)
    return refuse(reply, "invalid args for command `" + message.command + "`: the arguments nest deeper than " +
                             std::to_string(max_json_depth) + " levels");

  auto slot = std::make_shared<ResponderSlot>(relay_answer(reply), relay_bytes_answer(reply));
  PageCall call{
      .command = std::move(message.command),
      .arguments = std::move(message.arguments),
      .app = app_,
      .window_label = std::string(window_label),
      .webview_label = std::string(webview_label),
      .local_page = page.local,
      .page_address = std::move(message.frame_address),
      .grants = std::move(decision.entries),
      .scope_allow = std::move(decision.allow),
      .scope_deny = std::move(decision.deny),
      .service_wide_scope = decision.service_wide,
      .main_frame = message.main_frame,
      .document = std::move(message.document),
      .responder = slot,
  };
  // The name is needed after the call has moved on.
  std::string command = call.command;
  bool taken = false;
  try {
    taken = route(std::move(call));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // Nothing may leave a web-view callback; the page learns of the failure instead.
    slot->settle(false, json_text(e.what()));
    return;
  }
  if (!taken) slot->settle(false, json_text("Command " + command + " not found"));
}

const Url* Bridge::frame_url(const std::string& address) {
  if (!have_last_ || address != last_address_) {
    auto url = parse_url(address);
    last_url_ = url ? std::optional<Url>(std::move(*url)) : std::nullopt;
    last_address_ = address;
    have_last_ = true;
  }
  return last_url_ ? &*last_url_ : nullptr;
}

bool Bridge::route(PageCall&& call) {
  std::string_view name = call.command;
  if (!name.starts_with(service_prefix)) return dispatcher_ && dispatcher_(std::move(call));

  name.remove_prefix(service_prefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view service = name.substr(0, bar);
  // A copy: the service may move the call, and the name with it, before it reads the command.
  std::string command(name.substr(bar + 1));

  Plugin* target = app_ ? app_->find_service(service) : nullptr;
  if (!target) return false;
  // The slot outlives the move: a command that the gate admitted but no table holds is answered
  // here, with the one text for it.
  auto slot = call.responder;
  std::string full = call.command;
  if (!target->handle_command(command, std::move(call)) && slot) slot->settle(false, json_text(not_offered_text(full)));
  return true;
}

}  // namespace shell
