/*
 * Turns a command's result into the settlement of a page call's responder slot. A PendingAnswer
 * holds the slot until it is called; if it is dropped or overwritten before then, it settles the
 * slot with a failure naming the command, so the call does not stay pending.
 */
#include "shell/core/service.hpp"

#include "shell/core/json_text.hpp"

#include <cstdio>

namespace shell {

void answer_responder(ResponderSlot& slot, CommandResult result) {
  if (!result) {
    slot.settle(false, json_text(result.error()));
    return;
  }
  // A Bytes buffer is moved into a byte source, so whole buffers and streams both leave through
  // settle_bytes.
  if (auto* bytes = std::get_if<Bytes>(&*result)) {
    slot.settle_bytes(byte_source(std::move(bytes->data)));
    return;
  }
  if (auto* stream = std::get_if<ByteStream>(&*result)) {
    slot.settle_bytes(std::move(stream->source));
    return;
  }
  slot.settle(true, json_text(std::get<nlohmann::json>(*result)));
}

void answer_call(PageCall& call, CommandResult result) {
  // A call with no responder drops the result.
  if (call.responder) answer_responder(*call.responder, std::move(result));
}

PendingAnswer::PendingAnswer(std::shared_ptr<ResponderSlot> slot, std::string command)
    : slot_(std::move(slot)), command_(std::move(command)) {}

PendingAnswer& PendingAnswer::operator=(PendingAnswer&& other) noexcept {
  if (this != &other) {
    // Settles the slot this object held before the move replaces it.
    release();
    slot_ = std::move(other.slot_);
    command_ = std::move(other.command_);
  }
  return *this;
}

PendingAnswer::~PendingAnswer() { release(); }

void PendingAnswer::release() {
  if (!slot_) return;
  // The slot is emptied before settling, so a settle that throws or reenters cannot settle it
  // twice.
  auto slot = std::move(slot_);
  slot_ = nullptr;
  try {
    slot->settle(false, json_text("command `" + command_ + "` ended without an answer"));
  } catch (...) {
    // A destructor lets nothing out; the responder's own failure leaves the call unanswered.
  }
}

void PendingAnswer::operator()(CommandResult result) {
  // A second call finds no slot and does nothing.
  if (!slot_) return;
  auto slot = std::move(slot_);
  slot_ = nullptr;
  answer_responder(*slot, std::move(result));
}

const CommandRow* Service::find_command(std::string_view command) const {
  // A linear scan: if names repeat, the first row wins.
  for (const auto& row : commands())
    if (row.name == command) return &row;
  return nullptr;
}

bool Service::handle_command(std::string_view command, PageCall&& call) {
  const CommandRow* row = find_command(command);
  // False means unhandled, and that includes a row with no run function.
  if (!row || !row->run) return false;
  row->run(*this, row->name, std::move(call));
  return true;
}

std::string not_offered_text(std::string_view command) {
  return "Command " + std::string(command) + " is not offered in this application";
}

DocumentKey document_of(const PageCall& call) { return DocumentKey{call.webview_label, call.document}; }

namespace service_detail {

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    // Out of memory propagates instead of becoming failure text.
    throw;
  } catch (const FatalStop& stop) {
    // A fatal stop ends the command's work: its message goes to standard error as well.
    std::fprintf(stderr, "%s\n", stop.message.c_str());
    return stop.message;
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "the command failed with an unknown error";
  }
}

}  // namespace service_detail
}  // namespace shell
