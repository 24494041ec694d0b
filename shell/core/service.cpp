#include "shell/core/service.hpp"

#include <cstdio>

namespace shell {

PendingAnswer::PendingAnswer(std::shared_ptr<ResponderSlot> slot, std::string command)
    : slot_(std::move(slot)), command_(std::move(command)) {}

PendingAnswer& PendingAnswer::operator=(PendingAnswer&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
    command_ = std::move(other.command_);
  }
  return *this;
}

PendingAnswer::~PendingAnswer() { release(); }

void PendingAnswer::release() {
  if (!slot_) return;
  auto slot = std::move(slot_);
  slot_ = nullptr;
  try {
    answer_responder(*slot, std::unexpected("command `" + command_ + "` ended without an answer"));
  } catch (...) {
    // A destructor lets nothing out; the responder's own failure leaves the call unanswered.
  }
}

void PendingAnswer::operator()(CommandResult result) {
  if (!slot_) return;
  auto slot = std::move(slot_);
  slot_ = nullptr;
  answer_responder(*slot, std::move(result));
}

const CommandRow* Service::find_command(std::string_view command) const {
  for (const auto& row : commands())
    if (row.name == command) return &row;
  return nullptr;
}

bool Service::handle_command(std::string_view command, PageCall&& call) {
  const CommandRow* row = find_command(command);
  if (!row || !row->run) return false;
  row->run(*this, row->name, std::move(call));
  return true;
}

std::string not_offered_text(std::string_view command) {
  return "Command " + std::string(command) + " is not offered in this application";
}

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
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

}  // namespace shell
