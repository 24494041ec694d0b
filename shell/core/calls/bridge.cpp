#include "shell/core/calls/bridge.hpp"

#include "shell/acl/gate.hpp"
#include "shell/base/url.hpp"
#include "shell/core/calls/arguments.hpp"
#include "shell/core/bytes/byte_upload.hpp"
#include "shell/core/bytes/json_text.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/calls/plugin.hpp"
#include "shell/core/calls/service.hpp"

#include <algorithm>
#include <cctype>
#include <new>

namespace shell {
namespace {

constexpr std::string_view service_prefix = "plugin:";
// Where an answer too large for a script value goes instead: under a ticket of the calling
// document.
struct LargeAnswers {
  std::shared_ptr<TicketTable> tickets;
  DocumentKey owner;
  std::string command;
};

// The answer as the relay reads it: [ok,<value>], or a large value's ticket.
Responder relay_answer(Responder reply, std::optional<LargeAnswers> large = std::nullopt) {
  return [reply = std::move(reply), large = std::move(large)](bool ok, std::string json) {
    if (large && json.size() > large_answer_bytes) {
      const std::size_t size = json.size();
      auto ticket = large->tickets->mint(large->owner, large->command, text_source(std::move(json)));
      if (ticket)
        return reply(true, R"(["json",")" + *ticket + R"(",)" + std::to_string(size) + "," +
                               std::to_string(bulk_piece_size) + (ok ? ",true]" : ",false]"));
      json = json_text(ticket.error());
      ok = false;
    }
    // In place where the text has room for it: a large answer is not copied once more.
    json.insert(0, ok ? "[true," : "[false,");
    json += ']';
    reply(true, std::move(json));
  };
}

// A bytes answer as the relay reads it (shell/core/bytes/bulk.hpp): inline, or a ticket.
BytesResponder relay_bytes_answer(Responder reply, std::shared_ptr<TicketTable> tickets, DocumentKey owner,
                                  std::string command) {
  return [reply = std::move(reply), tickets = std::move(tickets), owner = std::move(owner),
          command = std::move(command)](std::shared_ptr<ByteSource> bytes) {
    auto text = answered_bytes_reply(*tickets, owner, command, std::move(bytes));
    if (!text) return relay_answer(reply)(false, json_text(text.error()));
    reply(true, std::move(*text));
  };
}

void refuse(const Responder& reply, std::string text) {
  relay_answer(reply)(false, json_text(text));
}

void refuse_failed(const Responder& reply, std::exception_ptr failure) {
  try {
    refuse(reply, "invalid message from the page: " + failure_text(failure));
  } catch (...) {
    // Not even the refusal's text found memory: the reply is left to the backend.
  }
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

// The JSON reader's other reasons (a number out of range) without its prefix, the number cut
// short: "number overflow parsing '1e400'".
std::string json_other_reason(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (auto bracket = what.find("] "); what.starts_with("[json.exception.") && bracket != std::string_view::npos)
    what.remove_prefix(bracket + 2);
  constexpr std::size_t shown = 80;
  if (what.size() <= shown) return std::string(what);
  return std::string(what.substr(0, shown)) + "...";
}

// Where a byte part goes in the arguments: the member or element that its path names, or null.
nlohmann::json* byte_place(nlohmann::json& arguments, const std::vector<nlohmann::json>& path) {
  nlohmann::json* at = &arguments;
  for (const auto& step : path) {
    if (step.is_string()) {
      if (!at->is_object()) return nullptr;
      auto it = at->find(step.get_ref<const std::string&>());
      if (it == at->end()) return nullptr;
      at = &*it;
    } else {
      if (!at->is_array() || step.get<std::uint64_t>() >= at->size()) return nullptr;
      at = &(*at)[step.get<std::size_t>()];
    }
  }
  return at;
}

// Puts the bytes that came into the places of their parts.
void put_byte_parts(CallArguments& arguments, const std::vector<BytePart>& parts,
                    std::vector<std::vector<std::uint8_t>> bytes) {
  auto* object = std::get_if<nlohmann::json>(&arguments);
  if (!object) {
    arguments = std::move(bytes.at(0));
    return;
  }
  for (std::size_t i = 0; i < parts.size(); ++i)
    *byte_place(*object, parts[i].path) = nlohmann::json::binary(std::move(bytes.at(i)));
}

// The message's "parts": [[<path>,<length>],...]. Each path leads from the arguments to the null
// that stands for its bytes there, which becomes an empty byte value until the bytes come; an
// empty path, the only part of a message without arguments, makes the bytes the arguments.
// Small bytes come inline, [<path>,<length>,"<base64>"] for every part: they are put in place
// at once, and no parts are left to wait for.
std::expected<std::vector<BytePart>, std::string> read_byte_parts(const nlohmann::json& list,
                                                                   CallArguments& arguments) {
  if (!list.is_array() || list.empty()) return std::unexpected("the message's byte parts are not a list");
  auto* object = std::get_if<nlohmann::json>(&arguments);
  const bool inline_bytes = list[0].is_array() && list[0].size() == 3;
  std::vector<BytePart> parts;
  std::vector<std::vector<std::uint8_t>> bytes;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& item = list[i];
    const std::string which = "the message's byte part " + std::to_string(i);
    const bool shaped = item.is_array() && item.size() == (inline_bytes ? 3u : 2u) && item[0].is_array() &&
                        item[1].is_number_unsigned() && item[1].get<std::uint64_t>() <= std::uint64_t(max_page_integer) &&
                        (!inline_bytes || item[2].is_string());
    if (!shaped) return std::unexpected(which + (inline_bytes ? " is not [path, length, base64]" : " is not [path, length]"));
    if (inline_bytes) {
      auto decoded = decode_base64(item[2].get_ref<const std::string&>());
      if (!decoded || decoded->size() != item[1].get<std::uint64_t>())
        return std::unexpected(which + " does not hold its " + std::to_string(item[1].get<std::uint64_t>()) + " bytes");
      bytes.push_back(std::move(*decoded));
    }
    BytePart part{{}, item[1].get<std::uint64_t>()};
    for (const auto& step : item[0]) {
      if (!step.is_string() && !step.is_number_unsigned()) return std::unexpected(which + " has a path of other than keys and indexes");
      part.path.push_back(step);
    }
    if (!object) {
      if (list.size() != 1 || !part.path.empty()) return std::unexpected(which + " has no place in the arguments");
    } else {
      nlohmann::json* place = part.path.empty() ? nullptr : byte_place(*object, part.path);
      if (!place || !place->is_null()) return std::unexpected(which + " has no place in the arguments");
      *place = nlohmann::json::binary({});
    }
    parts.push_back(std::move(part));
  }
  if (!inline_bytes) return parts;
  put_byte_parts(arguments, parts, std::move(bytes));
  return std::vector<BytePart>{};
}

}  // namespace

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  // The arguments sit one level inside the message.
  const bool too_deep = json_text_deeper_than(text, max_arguments_depth + 1);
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
    } catch (const nlohmann::json::exception& e) {
      // A number beyond a double's range ("1e400"), which the page's own JSON.parse lets through.
      return std::unexpected("the message is not valid JSON: " + json_other_reason(e));
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string("the message is too large to be read: ") + out_of_memory_text);
    }
  }
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("the message is not a JSON object");
  BridgeMessage m;
  m.size = text.size();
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
  if (cmd->get_ref<const std::string&>().size() > max_command_name_bytes)
    return std::unexpected("the command name is longer than " + std::to_string(max_command_name_bytes) + " bytes");
  m.command = cmd->get<std::string>();
  auto args = doc.find("args");
  auto parts = doc.find("parts");
  if (auto length = doc.find("text"); length != doc.end()) {
    if (!length->is_number_unsigned() || length->get<std::uint64_t>() > std::uint64_t(max_page_integer))
      return std::unexpected("the message's text length is not a count of bytes");
    if (args != doc.end() || parts != doc.end()) return std::unexpected("a message's head holds no arguments");
    m.text_length = length->get<std::uint64_t>();
    return m;
  }
  if (too_deep) {
    m.arguments = nlohmann::json::object();
    m.arguments_too_deep = true;
    return m;
  }
  if (args != doc.end()) m.arguments = std::move(*args);
  else if (parts != doc.end()) m.arguments = std::vector<std::uint8_t>{};  // the bytes are the arguments
  else m.arguments = nlohmann::json::object();
  if (parts != doc.end()) {
    auto read = read_byte_parts(*parts, m.arguments);
    if (!read) return std::unexpected(std::move(read.error()));
    m.parts = std::move(*read);
    for (const auto& part : m.parts) m.size += part.length;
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
  reply = reply_once(std::move(reply));
  try {
    auto m = parse_bridge_message(message);
    if (!m) return refuse(reply, "invalid message from the page: " + m.error());
    handle_call(std::move(*m), window_label, webview_label, reply);
  } catch (...) {
    // Nothing leaves for the event loop: the message is refused.
    refuse_failed(reply, std::current_exception());
  }
}

void Bridge::handle_call(BridgeMessage message, std::string_view window_label, std::string_view webview_label,
                         Responder reply) {
  if (message.note == BridgeMessage::Note::gone) {
    if (app_) {
      app_->resources->close_document(webview_label, message.document);
      app_->tickets->close_document(webview_label, message.document);
    }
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
                             std::to_string(max_arguments_depth) + " levels");

  // The arguments come as the message's text, which nobody has read yet.
  if (message.text_length) return wait_for_text(make_call(message, page, decision, window_label, webview_label),
                                                *message.text_length, reply);
  go_on(make_call(message, page, decision, window_label, webview_label), std::move(message.parts), reply);
}

PageCall Bridge::make_call(BridgeMessage& message, const CallingPage& page, GateDecision& decision,
                           std::string_view window_label, std::string_view webview_label) const {
  return PageCall{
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
      .responder = nullptr,
      .upload = nullptr,
      .message_bytes = message.size,
  };
}

std::shared_ptr<ResponderSlot> Bridge::answer_slot(const PageCall& call, const Responder& reply) const {
  if (!app_) return std::make_shared<ResponderSlot>(relay_answer(reply));
  DocumentKey owner{call.webview_label, call.document};
  return std::make_shared<ResponderSlot>(relay_answer(reply, LargeAnswers{app_->tickets, owner, call.command}),
                                         relay_bytes_answer(reply, app_->tickets, owner, call.command));
}

void Bridge::go_on(PageCall&& call, std::vector<BytePart> parts, const Responder& reply) {
  if (parts.size() == 1) {
    if (auto [service, command] = service_of(call.command); service && service->takes_bytes_as_they_come(command))
      return start_with_upload(std::move(call), parts.front(), reply);
  }
  if (!parts.empty()) return wait_for_bytes(std::move(call), std::move(parts), reply);
  call.responder = answer_slot(call, reply);
  start(std::move(call));
}

namespace {

// Mints the ticket of a call that waits for bytes once they have room in the budget, and tells
// the relay to send them; a call that announces more than one call may send is refused.
void mint_when_room(const AppHandle& app, const DocumentKey& owner, const std::string& command, WaitingCall waiting,
                    const Responder& reply, std::string_view what) {
  std::uint64_t total = 0;
  for (auto length : waiting.lengths) total += length;
  if (total > max_held_call_bytes)
    return refuse(reply, "invalid args for command `" + command + "`: " + std::string(what) + " come to " +
                             std::to_string(total) + " bytes, more than the " + std::to_string(max_held_call_bytes) +
                             " that one call may send");
  app->tickets->budget()->reserve(
      owner, total,
      [tickets = app->tickets, owner, command, waiting = std::move(waiting), reply](
          std::optional<ByteBudget::Lease> lease) mutable {
        if (!lease) return refuse(reply, "the page went away before its call could take its bytes");
        waiting.lease = std::move(*lease);
        auto ticket = tickets->mint(std::move(owner), std::move(command), std::move(waiting));
        if (!ticket) return refuse(reply, ticket.error());
        reply(true, send_ticket_reply(*ticket));
      });
}

}  // namespace

void Bridge::wait_for_bytes(PageCall&& call, std::vector<BytePart> parts, const Responder& reply) {
  if (!app_) return refuse(reply, "bytes cannot be sent to command `" + call.command + "` here");
  WaitingCall waiting;
  for (const auto& part : parts) waiting.lengths.push_back(part.length);
  DocumentKey owner{call.webview_label, call.document};
  std::string command = call.command;
  // The bridge lives as long as the web views whose documents hold the ticket.
  waiting.start = [this, call = std::move(call), parts = std::move(parts)](
                      std::vector<std::vector<std::uint8_t>> bytes, Responder last) mutable {
    put_byte_parts(call.arguments, parts, std::move(bytes));
    call.responder = answer_slot(call, last);
    start(std::move(call));
  };
  mint_when_room(app_, owner, command, std::move(waiting), reply, "its bytes");
}

void Bridge::wait_for_text(PageCall&& call, std::uint64_t length, const Responder& reply) {
  if (!app_) return refuse(reply, "command `" + call.command + "` cannot take a message's text here");
  WaitingCall waiting;
  waiting.lengths.push_back(length);
  DocumentKey owner{call.webview_label, call.document};
  std::string command = call.command;
  waiting.start = [this, call = std::move(call)](std::vector<std::vector<std::uint8_t>> bytes, Responder last) mutable {
    text_came(std::move(call), std::move(bytes.at(0)), last);
  };
  mint_when_room(app_, owner, command, std::move(waiting), reply, "the arguments' text and bytes");
}

void Bridge::text_came(PageCall&& call, std::vector<std::uint8_t> text, const Responder& reply) {
  // Read on the blocking pool; the call goes on on the main thread, as any call.
  auto read = [text = std::move(text), command = call.command]() mutable -> std::expected<BridgeMessage, std::string> {
    try {
      auto m = parse_bridge_message(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
      // The text goes here, not on the main thread.
      text = {};
      if (m && (m->command != command || m->text_length || m->note != BridgeMessage::Note::none))
        return std::unexpected("the message's text is not its head's call");
      return m;
    } catch (...) {
      return std::unexpected(failure_text(std::current_exception()));
    }
  };
  auto go = [this, call = std::move(call), reply](std::expected<BridgeMessage, std::string> m) mutable {
    try {
      if (!m) return refuse(reply, "invalid message from the page: " + m.error());
      if (m->arguments_too_deep)
        return refuse(reply, "invalid args for command `" + call.command + "`: the arguments nest deeper than " +
                                 std::to_string(max_arguments_depth) + " levels");
      call.arguments = std::move(m->arguments);
      call.message_bytes = m->size;
      go_on(std::move(call), std::move(m->parts), reply);
    } catch (...) {
      refuse_failed(reply, std::current_exception());
    }
  };
  std::weak_ptr<Bridge> self = weak_from_this();
  if (self.expired()) return go(read());  // a bridge of its own, without the pools
  start_blocking([self, read = std::move(read), go = std::move(go)]() mutable {
    auto m = read();
    (void)post_to_main([self, go = std::move(go), m = std::move(m)]() mutable {
      if (self.lock()) go(std::move(m));
    });
  });
}

void Bridge::start_with_upload(PageCall&& call, const BytePart& part, const Responder& reply) {
  if (!app_) return refuse(reply, "bytes cannot be sent to command `" + call.command + "` here");
  auto channel = std::make_shared<UploadChannel>(part.length);
  auto ticket = app_->tickets->mint(DocumentKey{call.webview_label, call.document}, call.command, channel);
  if (!ticket) return refuse(reply, ticket.error());
  reply(true, send_ticket_reply(*ticket));
  // The answer goes back as the response to a request that brings bytes (byte_upload.hpp).
  Responder by_upload = [channel](bool, std::string text) { channel->answer(std::move(text)); };
  BytesResponder bytes = [channel, tickets = app_->tickets, owner = DocumentKey{call.webview_label, call.document},
                          command = call.command](std::shared_ptr<ByteSource> source) {
    auto text = answered_bytes_reply(*tickets, owner, command, std::move(source));
    channel->answer(text ? std::move(*text) : "[false," + json_text(text.error()) + "]");
  };
  call.upload = std::move(channel);
  // Its bytes are taken piece by piece as they come, not held with the call.
  call.message_bytes -= std::min(call.message_bytes, part.length);
  call.responder = std::make_shared<ResponderSlot>(relay_answer(std::move(by_upload)), std::move(bytes));
  start(std::move(call));
}

std::pair<Plugin*, std::string_view> Bridge::service_of(std::string_view name) const {
  if (!app_ || !name.starts_with(service_prefix)) return {nullptr, {}};
  name.remove_prefix(service_prefix.size());
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return {nullptr, {}};
  return {app_->find_service(name.substr(0, bar)), name.substr(bar + 1)};
}

void Bridge::start(PageCall&& call) {
  auto slot = call.responder;
  // The name is needed after the call has moved on.
  std::string command = call.command;
  bool taken = false;
  try {
    taken = route(std::move(call));
  } catch (...) {
    // Nothing may leave a web-view callback; the page learns of the failure instead.
    slot->settle(false, json_text(failure_text(std::current_exception())));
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
  if (!std::string_view(call.command).starts_with(service_prefix)) return dispatcher_ && dispatcher_(std::move(call));
  auto [target, name] = service_of(call.command);
  if (!target) return false;
  // A copy: the service may move the call, and the name with it, before it reads the command.
  std::string command(name);
  // The slot outlives the move: a command that the gate admitted but no table holds is answered
  // here, with the one text for it.
  auto slot = call.responder;
  std::string full = call.command;
  if (!target->handle_command(command, std::move(call)) && slot) slot->settle(false, json_text(not_offered_text(full)));
  return true;
}

}  // namespace shell
