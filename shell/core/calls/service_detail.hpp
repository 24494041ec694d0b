#pragma once
// The command framework's inner workings, which shell/core/calls/service.hpp includes at its end:
// how a handler's type is read, and how a row reads its call's arguments, runs its handler where
// the row says and answers the call exactly once. Services use service.hpp; nothing here is
// theirs to call.

#include "shell/core/calls/service.hpp"

#include <concepts>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <type_traits>
#include <variant>

namespace shell {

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
    auto read = arguments_detail::read_call_failure<Args>(call, command, true);
    if (!read) {
      if (read.error().operation) answer(std::unexpected(std::move(read.error().reason)));
      else answer.refuse(arguments_detail::rejection_text(command, read.error()));
      return false;
    }
    args.emplace(std::move(*read));
    return true;
  } catch (...) {
    answer(std::unexpected(failure_text(std::current_exception())));
    return false;
  }
}

// The reading of read_if_unread as a job for the blocking pool. A class of its own, not a lambda
// inside the task: a lambda would take its type from a handler in an anonymous namespace, and
// the blocking job's frame (a type of this header) would hold a field without linkage.
template <class Args>
struct ReadIfUnread {
  std::optional<Args>& args;
  PageCall& call;
  std::string_view command;
  PendingAnswer& answer;
  bool operator()() const { return read_if_unread(args, call, command, answer); }
};

// A coroutine row's task: reads the arguments first, on the blocking pool, when the main thread
// left them unread (they are large, or costly to read).
template <auto F>
asio::awaitable<void> read_and_run_task(std::shared_ptr<Service> keep, Service* service, std::string command,
                                        PageCall call, std::optional<typename Handler<decltype(F)>::Args> args,
                                        PendingAnswer answer, DocumentQuota::Share waiting = {}) {
  waiting.let_go();  // it runs: it no longer waits
  if (!args) {
    auto reading = run_blocking(ReadIfUnread<typename Handler<decltype(F)>::Args>{args, call, command, answer});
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
  PendingAnswer answer(call.responder, operation_name(service.name(), command));
  std::optional<Args> args;
  const bool off_main = where != RunsOn::main_thread;
  const bool costly = costly_to_read<Args>(call.arguments);
  // Its share of what may wait, until it starts.
  DocumentQuota::Share waiting;
  if (off_main || costly) {
    auto share = service.waiting_calls().take(document_of(call), call.message_bytes);
    if (!share)
      return answer(std::unexpected(calls_waiting_text(service.name(), share.error(), call.message_bytes)));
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
constexpr CommandRow command(std::string_view name, RunsOn runs_on, Order order, PageEntry page) {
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
