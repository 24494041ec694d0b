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
// unanswered, with "command `{command}` ended without an answer".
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

#include <concepts>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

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
// "command `plugin:store|set` refused: 4096 calls of this page to the store service wait to run
// already, the most that may wait; await some of them before making more", or, for the bytes,
// "... refused: the calls of this page to the store service that wait to run hold 67108000
// bytes, and this call's 1000 more would pass the 67108864 bytes that may wait; ...".
std::string calls_waiting_text(std::string_view service, std::string_view command,
                               const DocumentQuota::Refusal& refusal, std::uint64_t bytes);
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

// The right to answer one call, for handlers that answer later. Move-only; answers at most
// once; dropped unanswered, it answers "command `{command}` ended without an answer".
class PendingAnswer {
 public:
  PendingAnswer() = default;
  PendingAnswer(std::shared_ptr<ResponderSlot> slot, std::string command);
  PendingAnswer(PendingAnswer&&) noexcept = default;
  PendingAnswer& operator=(PendingAnswer&& other) noexcept;
  ~PendingAnswer();

  void operator()(CommandResult result);
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  void release();
  std::shared_ptr<ResponderSlot> slot_;
  std::string command_;
};

class Service;

namespace service_detail {

// Runs each document's work one piece at a time, in the order it came, on the blocking pool.
class CallOrder : public std::enable_shared_from_this<CallOrder> {
 public:
  // Starts `work` now, or after the document's work that came before it; throws when the pool
  // takes no work (the work is then dropped).
  void run(const DocumentKey& document, std::move_only_function<void()> work);
  // Documents that have work running or waiting (tests).
  std::size_t busy_documents() const;

 private:
  void drain(const DocumentKey& document);
  static void run_one(std::move_only_function<void()>& work);
  mutable std::mutex mutex_;
  // A document is here while its work runs; the work waiting behind it, in order.
  std::map<DocumentKey, std::deque<std::move_only_function<void()>>> waiting_;
};

}  // namespace service_detail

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
  explicit Service(std::string name) : name_(std::move(name)) {}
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
  std::shared_ptr<service_detail::CallOrder> call_order_ = std::make_shared<service_detail::CallOrder>();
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

namespace service_detail {

template <class R>
struct is_awaitable : std::false_type {};
template <class R>
struct is_awaitable<asio::awaitable<R>> : std::true_type {};

// What a handler's type says: whether it takes the service first, its service class, its
// argument record and its form.
enum class Style { free, with_service };

template <class R, class A, bool Pending>
struct Form {
  using Args = std::remove_cvref_t<A>;
  static constexpr bool awaitable = is_awaitable<R>::value;
  static constexpr bool pending = Pending;
  static_assert(Pending ? std::is_void_v<R> : (std::is_same_v<R, CommandResult> || std::is_same_v<R, asio::awaitable<CommandResult>>),
                "a handler returns CommandResult or asio::awaitable<CommandResult>, or takes a PendingAnswer");
};

template <class F>
struct Handler;
template <class R, class A>
struct Handler<R (*)(PageCall&, A)> : Form<R, A, false> {
  using Self = Service;
  static constexpr Style style = Style::free;
};
template <class A>
struct Handler<void (*)(PageCall&, A, PendingAnswer)> : Form<void, A, true> {
  using Self = Service;
  static constexpr Style style = Style::free;
};
template <class R, class S, class A>
struct Handler<R (*)(S&, PageCall&, A)> : Form<R, A, false> {
  using Self = S;
  static constexpr Style style = Style::with_service;
};
template <class S, class A>
struct Handler<void (*)(S&, PageCall&, A, PendingAnswer)> : Form<void, A, true> {
  using Self = S;
  static constexpr Style style = Style::with_service;
};

template <auto F, class... Rest>
decltype(auto) invoke(Service& service, PageCall& call, typename Handler<decltype(F)>::Args& args, Rest&&... rest) {
  using H = Handler<decltype(F)>;
  [[maybe_unused]] auto& self = static_cast<typename H::Self&>(service);
  if constexpr (H::style == Style::free)
    return F(call, args, std::forward<Rest>(rest)...);
  else
    return F(self, call, args, std::forward<Rest>(rest)...);
}

// Runs a handler that answers by returning or through a PendingAnswer, on the calling thread.
template <auto F>
void run_here(Service& service, PageCall& call, typename Handler<decltype(F)>::Args& args, PendingAnswer& answer) {
  using H = Handler<decltype(F)>;
  try {
    if constexpr (H::pending)
      invoke<F>(service, call, args, std::move(answer));
    else
      answer(invoke<F>(service, call, args));
  } catch (...) {
    answer(std::unexpected(failure_text(std::current_exception())));
  }
}

// `keep` holds the service for as long as the task runs.
template <auto F>
asio::awaitable<void> run_task([[maybe_unused]] std::shared_ptr<Service> keep, Service* service, PageCall call,
                               typename Handler<decltype(F)>::Args args, PendingAnswer answer) {
  using H = Handler<decltype(F)>;
  if constexpr (H::awaitable) {
    CommandResult result;
    try {
      result = co_await invoke<F>(*service, call, args);
    } catch (...) {
      result = std::unexpected(failure_text(std::current_exception()));
    }
    answer(std::move(result));
  } else {
    run_here<F>(*service, call, args, answer);
  }
  co_return;
}

// Reads the arguments unless they are read already (the one reading: bytes move out of the
// call); false, with the call answered, when they are refused.
template <class Args>
bool read_if_unread(std::optional<Args>& args, PageCall& call, std::string_view command, PendingAnswer& answer) {
  if (args) return true;
  try {
    auto read = take_arguments<Args>(call, command);
    if (!read) {
      answer(std::unexpected(std::move(read.error())));
      return false;
    }
    args.emplace(std::move(*read));
    return true;
  } catch (...) {
    answer(std::unexpected(failure_text(std::current_exception())));
    return false;
  }
}

// A coroutine row's task: reads the arguments first, on the blocking pool, when the main thread
// left them unread (they are large, or costly to read).
template <auto F>
asio::awaitable<void> read_and_run_task(std::shared_ptr<Service> keep, Service* service, std::string command,
                                        PageCall call, std::optional<typename Handler<decltype(F)>::Args> args,
                                        PendingAnswer answer, DocumentQuota::Share waiting = {}) {
  waiting.let_go();  // it runs: it no longer waits
  if (!args) {
    auto reading = run_blocking([&] { return read_if_unread(args, call, command, answer); });
    if (!co_await std::move(reading)) co_return;
  }
  // Made before the co_await: g++ 12 may destroy the parameters' temporaries inside a co_await
  // expression twice.
  auto task = run_task<F>(std::move(keep), service, std::move(call), std::move(*args), std::move(answer));
  co_await std::move(task);
}

template <class T>
struct unoptional {
  using type = T;
};
template <class T>
struct unoptional<std::optional<T>> {
  using type = T;
};
template <class T>
struct unoptional<Nullable<T>> {
  using type = T;
};

template <class Record, class Member>
bool costly_field(const nlohmann::json& object, const Field<Record, Member>& f) {
  using T = typename unoptional<Member>::type;
  if constexpr (requires(const nlohmann::json& v) { { T::costly_to_read(v) } -> std::same_as<bool>; }) {
    auto it = object.find(f.key);
    return it != object.end() && T::costly_to_read(*it);
  } else {
    return false;
  }
}

// Whether the call's arguments are costly to read (see costly_to_read above).
template <class Args>
bool costly_to_read(const CallArguments& arguments) {
  if constexpr (arguments_detail::record<Args>) {
    const auto* object = std::get_if<nlohmann::json>(&arguments);
    if (!object || !object->is_object()) return false;
    return std::apply([&](const auto&... f) { return (costly_field(*object, f) || ... || false); }, Args::fields());
  } else {
    return false;
  }
}

template <auto F>
void run_row(Service& service, std::string_view command, PageCall&& call, RunsOn where, Order order) {
  using H = Handler<decltype(F)>;
  using Args = typename H::Args;
  PendingAnswer answer(call.responder, std::string(command));
  std::optional<Args> args;
  const bool off_main = where != RunsOn::main_thread;
  const bool costly = costly_to_read<Args>(call.arguments);
  // Its share of what may wait, until it starts.
  DocumentQuota::Share waiting;
  if (off_main || costly) {
    auto share = service.waiting_calls().take(document_of(call), call.message_bytes);
    if (!share)
      return answer(std::unexpected(calls_waiting_text(service.name(), command, share.error(), call.message_bytes)));
    waiting = std::move(*share);
  }
  // Here, so that a rejection answers at once; large arguments of a row off the main thread, and
  // costly ones, on the blocking pool.
  if (!costly && (!off_main || !arguments_larger_than(call.arguments, large_arguments)))
    if (!read_if_unread(args, call, command, answer)) return;
  if constexpr (!H::awaitable)
    if (!off_main && !costly) return run_here<F>(service, call, *args, answer);
  // The answer travels with the work, so that work that never runs still answers when it goes.
  try {
    if constexpr (H::awaitable) {
      start_io_task(read_and_run_task<F>(service.weak_from_this().lock(), &service, std::string(command),
                                         std::move(call), std::move(args), std::move(answer), std::move(waiting)));
    } else if (!off_main) {
      // Read on the blocking pool, then back to the main thread for the handler.
      struct Work {
        std::shared_ptr<Service> keep;
        Service* service;
        std::string command;
        PageCall call;
        std::optional<Args> args;
        PendingAnswer answer;
      };
      auto work = std::make_shared<Work>(Work{service.weak_from_this().lock(), &service, std::string(command),
                                              std::move(call), std::move(args), std::move(answer)});
      start_blocking([work, waiting = std::move(waiting)]() mutable {
        waiting.let_go();
        if (!read_if_unread(work->args, work->call, work->command, work->answer)) return;
        // Dropped with the loop gone: its answer answers as it goes.
        post_to_main([work = std::move(work)] { run_here<F>(*work->service, work->call, *work->args, work->answer); });
      });
    } else {
      const DocumentKey document = document_of(call);
      auto work = [keep = service.weak_from_this().lock(), service = &service, command = std::string(command),
                   call = std::move(call), args = std::move(args), answer = std::move(answer),
                   waiting = std::move(waiting)]() mutable {
        waiting.let_go();
        if (read_if_unread(args, call, command, answer)) run_here<F>(*service, call, *args, answer);
      };
      if (order == Order::as_called)
        service.call_order().run(document, std::move(work));
      else
        start_blocking(std::move(work));
    }
  } catch (...) {
    // The work could not be started (no memory for it): it is gone, and its answer with it,
    // answered.
  }
}

template <auto F, RunsOn where, Order order>
void run_at(Service& service, std::string_view command, PageCall&& call) {
  run_row<F>(service, command, std::move(call), where, order);
}

template <class Record, class Member>
constexpr bool is_upload_field(const Field<Record, Member>&) {
  return std::is_same_v<Member, ByteUpload> || std::is_same_v<Member, std::optional<ByteUpload>>;
}
template <class Args>
constexpr bool takes_upload() {
  if constexpr (arguments_detail::record<Args>)
    return std::apply([](const auto&... f) { return (is_upload_field(f) || ... || false); }, Args::fields());
  else
    return false;
}

}  // namespace service_detail

// A row of a table: `handler` is called for the command `name`, where `runs_on` says, in call
// order where `order` asks for it, offered to pages as `page` says. A row that breaks the rules
// of RunsOn and Order does not compile (the throw stops the constant evaluation of the table).
template <auto handler>
constexpr CommandRow command(std::string_view name, RunsOn runs_on = RunsOn::main_thread, Order order = Order::any,
                             PageEntry page = {}) {
  using H = service_detail::Handler<decltype(handler)>;
  constexpr bool upload = service_detail::takes_upload<typename H::Args>();
  static_assert(!upload || H::awaitable, "a handler that takes a ByteUpload awaits its pieces: a coroutine");
  if (H::awaitable != (runs_on == RunsOn::io_thread))
    throw "a coroutine handler runs on the I/O thread, and nothing else runs there";
  if (order == Order::as_called && runs_on != RunsOn::blocking_pool)
    throw "only a row on the blocking pool waits for its document's earlier calls";
  using service_detail::run_at;
  auto run = runs_on == RunsOn::io_thread         ? &run_at<handler, RunsOn::io_thread, Order::any>
             : runs_on == RunsOn::main_thread     ? &run_at<handler, RunsOn::main_thread, Order::any>
             : order == Order::as_called          ? &run_at<handler, RunsOn::blocking_pool, Order::as_called>
                                                  : &run_at<handler, RunsOn::blocking_pool, Order::any>;
  return CommandRow{name, runs_on, order, run, upload, argument_members<typename H::Args>(), page};
}
template <auto handler>
constexpr CommandRow command(std::string_view name, RunsOn runs_on, PageEntry page) {
  return command<handler>(name, runs_on, Order::any, page);
}
template <auto handler>
constexpr CommandRow command(std::string_view name, PageEntry page) {
  return command<handler>(name, RunsOn::main_thread, Order::any, page);
}

}  // namespace shell
