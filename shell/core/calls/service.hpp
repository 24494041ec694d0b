#pragma once
// The command framework of the page services. A service is a table of commands; each row names
// a command, says where it runs and points at its handler, whose argument record the one
// argument reader fills (shell/core/calls/arguments.hpp):
//
//   struct BasenameArgs {
//     std::string path;
//     std::optional<std::string> ext;
//     static constexpr auto fields() {
//       return std::tuple{shell::field("path", &BasenameArgs::path), shell::field("ext", &BasenameArgs::ext)};
//     }
//   };
//   shell::CommandResult basename(shell::PageCall&, const BasenameArgs& a) { return ...; }
//
//   constexpr shell::CommandRow rows[] = {
//       shell::command<&basename>("basename"),
//       shell::command<&resolve>("resolve", shell::RunsOn::blocking_pool),
//   };
//   auto service = std::make_shared<shell::TableService>("path", rows);
//
// A handler is a free function in one of three forms:
//   CommandResult f(PageCall&, Args&)                      answers by returning
//   asio::awaitable<CommandResult> f(PageCall&, Args&)     a coroutine; runs on the I/O thread
//   void f(PageCall&, Args&, PendingAnswer)                answers through the PendingAnswer,
//                                                          now or later, from any thread
// (Args by reference, const reference or value). A service that keeps state takes itself first:
// f(S&, PageCall&, Args&...), S the service's own class. The framework reads the arguments on the
// main thread (a rejection answers at once; the arguments of a row off the main thread larger than
// large_arguments, and arguments that are costly to read, see below, are read on the blocking
// pool instead), runs the handler where its row says, and answers the
// call exactly once (answer_page_call): with the handler's result, with the text of an exception
// that left the handler (failure_text), and, if a task never ran or a PendingAnswer was dropped
// unanswered, with "{service}.{command}: the command ended without an answer". Every failure text
// of a handler reaches the page with "{service}.{command}: " in front (PendingAnswer).
//
// The page receives a JSON value as that value, Bytes and a ByteStream as an ArrayBuffer, and a
// failure text as the rejection value of its promise.

#include "shell/core/calls/arguments.hpp"
#include "shell/core/lifetime/cancellation.hpp"
#include "shell/core/lifetime/document_quota.hpp"
#include "shell/core/lifetime/fatal.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/calls/page_call.hpp"
#include "shell/core/calls/page_entry.hpp"
#include "shell/core/calls/plugin.hpp"
#include "shell/core/lifetime/resources.hpp"
#include "shell/core/lifetime/task_runner.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace shell {

// Where a command runs (shell/core/lifetime/task_runner.hpp):
// - main_thread: inside the bridge's delivery. Calls into GTK/WebKit that return at once, and
//   work on the shell's own state; nothing that blocks (SHELL_MAY_BLOCK ends the process there in
//   debug and sanitizer builds).
// - blocking_pool: a handler that holds its thread till it returns: files, child processes,
//   D-Bus round trips, decoding.
// - io_thread: a coroutine handler, whose waits (the network, a page's bytes, the blocking pool's
//   work) hold no thread; its steps between waits are short. Only a coroutine runs there, and a
//   coroutine runs nowhere else.
enum class RunsOn { main_thread, blocking_pool, io_thread };

// Whether a blocking_pool call waits for its document's earlier calls. `as_called`: it starts only
// once the calling document's earlier `as_called` calls of the same service have returned, so a
// page that sends a call without waiting for the one before still sees them take effect in the
// order it made them (a store's set, then its get), as it would on the main thread. Other
// documents' calls do not wait.
enum class Order { any, as_called };

// The arguments of a row off the main thread past this size (bytes of text, or values) are read
// on the blocking pool.
inline constexpr std::size_t large_arguments = 64 * 1024;

// A page that does not await its calls could line up without end calls that wait for a pool
// thread, or behind its earlier `as_called` calls, each holding its arguments. So the calls of
// one document to one service that wait to run are bounded, in number and in the bytes of their
// messages; past either bound a call is refused at once (calls_waiting_text). One call larger
// than the byte bound runs when no other call of its document waits for that service.
inline constexpr std::size_t max_calls_waiting = 4096;
inline constexpr std::uint64_t max_call_bytes_waiting = std::uint64_t{64} << 20;
// The reason, after the operation: "4096 calls of this page to the store service wait to run
// already, the most that may wait; await some of them before making more", or, for the bytes,
// "the calls of this page to the store service that wait to run hold 67108000 bytes, and this
// call's 1000 more would pass the 67108864 bytes that may wait; ...".
std::string calls_waiting_text(std::string_view service, const DocumentQuota::Refusal& refusal, std::uint64_t bytes);
// Whether `arguments` are larger than `limit`, found in time bounded by the limit.
bool arguments_larger_than(const CallArguments& arguments, std::size_t limit);
// The same for one value: each value counts one, each text (and key) its bytes, so a value that
// is larger has more than `limit` bytes of JSON text.
bool json_larger_than(const nlohmann::json& value, std::size_t limit);
// Arguments whose record has a member (at the top, or optional) of a type T with
//   static bool costly_to_read(const nlohmann::json& value)
// that is true for the value the page sent (an image, decoded or scaled as it is read) are
// read on the blocking pool, whatever their size; a main-thread row's handler then runs on the
// main thread as usual, once they are read.

// What a handler gives back is a CommandResult (shell/core/calls/page_call.hpp): the answer, or a
// failure text.

// The failure text of an exception that left a command: its what(), a fatal stop's message
// (which also goes to standard error), or out_of_memory_text for exhausted memory.
std::string failure_text(std::exception_ptr e);

// The operation that a failure text of a row's command begins with: "{service}.{command}", as in
// "fs.read_file: \"/home/u/a.txt\": No such file or directory". Handlers give only the rest: the
// object and the reason.
std::string operation_name(std::string_view service, std::string_view command);

// The right to answer one call, for handlers that answer later. Move-only; answers at most
// once. A failure it answers begins with its operation ("{operation}: {reason}"); dropped
// unanswered, it answers "{operation}: the command ended without an answer".
class PendingAnswer {
 public:
  PendingAnswer() = default;
  PendingAnswer(std::shared_ptr<ResponderSlot> slot, std::string operation);
  PendingAnswer(PendingAnswer&&) noexcept = default;
  PendingAnswer& operator=(PendingAnswer&& other) noexcept;
  ~PendingAnswer();

  // The handler's answer; a failure text gets the operation in front.
  void operator()(CommandResult result);
  // A refusal whose text is whole already (the argument reader's): answered as it is.
  void refuse(std::string whole_text);
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  void release();
  void settle(CommandResult result);
  std::shared_ptr<ResponderSlot> slot_;
  std::string operation_;
};


class Service;

namespace service_detail {
class CallOrder;
}

// One row of a service's table. Made by command<handler>(name, runs_on, order).
struct CommandRow {
  std::string_view name;
  RunsOn runs_on = RunsOn::main_thread;
  Order order = Order::any;
  // Reads the arguments, runs the handler where the row says and answers the call.
  void (*run)(Service& service, std::string_view command, PageCall&& call) = nullptr;
  // The arguments have a ByteUpload member: the call starts before its bytes have all come.
  bool takes_bytes_as_they_come = false;
  // What the argument record reads (argument_members), and what the page side adds to it
  // (shell/core/calls/page_entry.hpp): the page's entry is made from both.
  std::span<const ArgumentMember> arguments = {};
  PageEntry page = {};
};

// A page service: a shell plug-in (installed ones) or a built-in service of the window shell,
// whose commands are the rows of its table.
class Service : public Plugin, public std::enable_shared_from_this<Service> {
 public:
  explicit Service(std::string name);
  ~Service() override;
  std::string_view name() const override { return name_; }

  // The table; the same rows for the service's whole life.
  virtual std::span<const CommandRow> commands() const = 0;
  const CommandRow* find_command(std::string_view command) const;

  // Runs the row of `command` and returns true; false, without answering, when no row has it.
  bool handle_command(std::string_view command, PageCall&& call) override;
  bool takes_bytes_as_they_come(std::string_view command) const override;

  // Where the calls of the service's `as_called` rows line up.
  service_detail::CallOrder& call_order() { return *call_order_; }
  // The shares of the calls that wait to run, per document (max_calls_waiting).
  DocumentQuota& waiting_calls() { return *waiting_calls_; }

 private:
  std::string name_;
  std::shared_ptr<service_detail::CallOrder> call_order_;
  std::shared_ptr<DocumentQuota> waiting_calls_ = DocumentQuota::make({max_calls_waiting, max_call_bytes_waiting});
};

// A service that is its table and nothing more.
class TableService final : public Service {
 public:
  TableService(std::string name, std::span<const CommandRow> rows) : Service(std::move(name)), rows_(rows) {}
  std::span<const CommandRow> commands() const override { return rows_; }

 private:
  std::span<const CommandRow> rows_;
};

// The one text for a call that the permission gate admitted but no table holds:
// "Command {command} is not offered in this application".
std::string not_offered_text(std::string_view command);

// A resource made for the call, owned by its calling document.
template <class T>
ResourceId add_resource(const PageCall& call, std::shared_ptr<T> object) {
  return call.app->resources->add(document_of(call), std::move(object));
}
// From a task: room for `count` bytes that the call will answer, in the bulk channel's budget
// of the calling document (byte_budget.hpp). Waits, without holding a thread, while the bytes
// that wait for its page fill it; none when the document went meanwhile. The lease goes with
// the answer (Bytes::lease).
asio::awaitable<std::optional<ByteBudget::Lease>> room_for_bytes(const PageCall& call, std::uint64_t count);
// The refusal of a call whose document went while it waited for room.
inline constexpr std::string_view page_went_text = "the page went away before the call could answer";

// What a task working for the calling document watches, and one working for its resource `id`
// (shell/core/lifetime/cancellation.hpp): cancelled when the document goes, or the resource closes.
Cancellation cancellation_of(const PageCall& call);
Cancellation cancellation_of(const PageCall& call, ResourceId id);
// A row of a table: `handler` is called for the command `name`, where `runs_on` says, in call
// order where `order` asks for it, offered to pages as `page` says. A row that breaks the rules
// of RunsOn and Order does not compile (the throw stops the constant evaluation of the table).
template <auto handler>
constexpr CommandRow command(std::string_view name, RunsOn runs_on = RunsOn::main_thread, Order order = Order::any,
                             PageEntry page = {});
template <auto handler>
constexpr CommandRow command(std::string_view name, RunsOn runs_on, PageEntry page);
template <auto handler>
constexpr CommandRow command(std::string_view name, PageEntry page);

}  // namespace shell

// How the framework reads, places and answers a row's call.
#include "shell/core/calls/service_detail.hpp"
