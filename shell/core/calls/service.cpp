/*
 * Serves the page services' commands. PendingAnswer answers one call once: failures get
 * "{service}.{command}: " in front, and a PendingAnswer dropped unanswered answers with a fixed
 * failure. CallOrder keeps a map from document to a queue. The first work of a document starts a
 * blocking-pool job, and that job drains whatever lines up behind it, so each document's work runs
 * one piece at a time. Service finds the table row for a command. The free functions build refusal
 * texts, find cancellations, wait for byte-budget room, bound argument size and turn exceptions
 * into failure texts.
 */
#include "shell/core/calls/service.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>

namespace shell {

std::string operation_name(std::string_view service, std::string_view command) {
  std::string out(service);
  out += '.';
  out += command;
  return out;
}

PendingAnswer::PendingAnswer(std::shared_ptr<ResponderSlot> slot, std::string operation)
    : slot_(std::move(slot)), operation_(std::move(operation)) {}

PendingAnswer& PendingAnswer::operator=(PendingAnswer&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
    operation_ = std::move(other.operation_);
  }
  return *this;
}

PendingAnswer::~PendingAnswer() { release(); }

void PendingAnswer::release() {
  // Moved-from or already settled: nothing to answer. Otherwise operator() adds the prefix, so the
  // page sees, e.g., "fs.read_file: the command ended without an answer".
  if (!slot_) return;
  try {
    (*this)(std::unexpected(std::string("the command ended without an answer")));
  } catch (...) {
    // A destructor lets nothing out; the responder's own failure leaves the call unanswered.
    slot_ = nullptr;
  }
}

void PendingAnswer::operator()(CommandResult result) {
  if (!slot_) return;
  if (!result) {
    std::string text = operation_;
    text += ": ";
    text += result.error();
    result.error() = std::move(text);
  }
  settle(std::move(result));
}

void PendingAnswer::refuse(std::string whole_text) {
  if (slot_) settle(std::unexpected(std::move(whole_text)));
}

void PendingAnswer::settle(CommandResult result) {
  // The slot leaves the object before the responder runs, so a second answer, or one from the
  // destructor after a throwing responder, finds nothing.
  auto slot = std::move(slot_);
  slot_ = nullptr;
  answer_responder(*slot, std::move(result));
}

namespace service_detail {

void CallOrder::run(const DocumentKey& document, std::move_only_function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // A new entry, with an empty queue, means no work of this document runs. This call starts the
    // pool job, and any call that arrives while the entry exists is queued behind it.
    auto [it, first] = waiting_.try_emplace(document);
    if (!first) {
      it->second.push_back(std::move(work));
      return;
    }
  }
  try {
    start_blocking([self = shared_from_this(), document, work = std::move(work)]() mutable {
      self->run_one(work);
      self->drain(document);
    });
  } catch (...) {
    // Nothing runs the document's work now: what lined up meanwhile goes too, answered as it goes.
    std::deque<std::move_only_function<void()>> dropped;
    {
      // The entry goes so that the document's next call starts a job of its own. The queued work
      // is destroyed outside the lock, and each piece answers its call as its PendingAnswer goes.
      std::lock_guard lock(mutex_);
      if (auto it = waiting_.find(document); it != waiting_.end()) {
        dropped = std::move(it->second);
        waiting_.erase(it);
      }
    }
    throw;
  }
}

void CallOrder::drain(const DocumentKey& document) {
  for (;;) {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(mutex_);
      auto it = waiting_.find(document);
      // The entry is erased under the same lock that run queues under. A run arriving after this
      // sees no entry and starts a new job, so no queued work is stranded.
      if (it == waiting_.end()) return;
      if (it->second.empty()) {
        waiting_.erase(it);
        return;
      }
      next = std::move(it->second.front());
      it->second.pop_front();
    }
    run_one(next);
  }
}

void CallOrder::run_one(std::move_only_function<void()>& work) {
  // One call's failure ends that call only: the ones behind it still run.
  try {
    work();
  } catch (...) {
    report_task_failure(std::current_exception());
  }
  work = nullptr;  // what the call held goes before the next one runs
}

// Counts map entries: documents with work running, with or without work queued.
std::size_t CallOrder::busy_documents() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace service_detail

Service::Service(std::string name)
    : name_(std::move(name)), call_order_(std::make_shared<service_detail::CallOrder>()) {}

Service::~Service() = default;

const CommandRow* Service::find_command(std::string_view command) const {
  // A linear scan, where the first row with the name wins.
  for (const auto& row : commands())
    if (row.name == command) return &row;
  return nullptr;
}

bool Service::handle_command(std::string_view command, PageCall&& call) {
  const CommandRow* row = find_command(command);
  // A row with no run function counts as not offered, just like a missing row.
  if (!row || !row->run) return false;
  row->run(*this, row->name, std::move(call));
  return true;
}

bool Service::takes_bytes_as_they_come(std::string_view command) const {
  const CommandRow* row = find_command(command);
  return row && row->takes_bytes_as_they_come;
}

std::string calls_waiting_text(std::string_view service, const DocumentQuota::Refusal& refusal, std::uint64_t bytes) {
  std::string out;
  if (refusal.kind == DocumentQuota::Refusal::Kind::items)
    out += std::to_string(refusal.held.items) + " calls of this page to the " + std::string(service) +
           " service wait to run already, the most that may wait";
  else
    out += "the calls of this page to the " + std::string(service) + " service that wait to run hold " +
           std::to_string(refusal.held.bytes) + " bytes, and this call's " + std::to_string(bytes) +
           " more would pass the " + std::to_string(refusal.limits.bytes) + " bytes that may wait";
  return out + "; await some of them before making more";
}

std::string not_offered_text(std::string_view command) {
  return "Command " + std::string(command) + " is not offered in this application";
}

Cancellation cancellation_of(const PageCall& call) {
  // With no application, the task sees a cancellation that has already fired.
  return call.app ? call.app->resources->cancellation(document_of(call)) : Cancellation::already();
}

Cancellation cancellation_of(const PageCall& call, ResourceId id) {
  return call.app ? call.app->resources->cancellation(document_of(call), id) : Cancellation::already();
}

asio::awaitable<std::optional<ByteBudget::Lease>> room_for_bytes(const PageCall& call, std::uint64_t count) {
  // With no application there is no budget, so an empty lease is given at once.
  if (!call.app) co_return ByteBudget::Lease{};
  auto budget = call.app->tickets->budget();
  const DocumentKey owner = document_of(call);
  // Named, taking its values by reference from this frame: see run_blocking.
  auto initiation = [&budget, &owner, count](auto handler) {
    budget->reserve(owner, count, [resume = task_detail::Resumer(std::move(handler))](
                                      std::optional<ByteBudget::Lease> lease) mutable { resume(std::move(lease)); });
  };
  // Suspends until reserve calls back: with a lease, or with nullopt when the document went.
  auto lease = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<ByteBudget::Lease>)>(
      initiation, asio::use_awaitable);
  co_return lease;
}

bool arguments_larger_than(const CallArguments& arguments, std::size_t limit) {
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&arguments)) return bytes->size() > limit;
  // Anything that is not bytes is taken as JSON.
  return json_larger_than(std::get<nlohmann::json>(arguments), limit);
}

bool json_larger_than(const nlohmann::json& top, std::size_t limit) {
  // Each value counts one, each text its bytes; the walk stops at the limit.
  std::size_t seen = 0;
  std::vector<const nlohmann::json*> left{&top};
  while (!left.empty()) {
    const nlohmann::json& value = *left.back();
    left.pop_back();
    // Example: {"ab":"xyz"} counts key 2, then the value 1 (3), then the text 3 (6). With limit 5,
    // the check after the text returns true.
    if (value.is_string()) seen += value.get_ref<const std::string&>().size();
    if (value.is_structured())
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (value.is_object()) seen += it.key().size();
        left.push_back(&*it);
        // This check inside the loop bounds the walk of a huge array or object by the limit, not
        // by its size.
        if (++seen > limit) return true;
      }
    if (seen > limit) return true;
  }
  return false;
}

std::string failure_text(std::exception_ptr e) {
  try {
    // bad_alloc is caught before std::exception, which it derives from, so it gets the fixed
    // out-of-memory text rather than its what().
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    // One call's work found no memory: that call is refused, and the application goes on.
    return out_of_memory_text;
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
