/*
 * Implements the page service "test", whose commands are the rows of a table, each dispatching to
 * a free function that gets the service's state when it needs it. TestService holds the calls
 * waiting at named gates, a SaveGate that install_test_service hands to the store plug-in as its
 * file gate, and a StoreHold that a detached thread uses while it keeps a store locked.
 * install_test_service also replaces the main context's poll function with watched_poll, which
 * fills loop_watch for the "main_loop" command. with_test_grants gives every row in the table the
 * grant of the store's "get".
 */
#include "tests/host/test_service.hpp"

#include "shell/core/runtime/folders.hpp"
#include "shell/core/calls/stream.hpp"
#include "shell/services/store/store_internal.hpp"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace test_host {
namespace {

struct EchoArgs {
  nlohmann::json value;
  static constexpr auto fields() { return std::tuple{shell::field("value", &EchoArgs::value)}; }
};

struct BytesArgs {
  std::uint64_t size = 0;
  static constexpr auto fields() { return std::tuple{shell::field("size", &BytesArgs::size)}; }
};

struct GateArgs {
  std::string gate;
  static constexpr auto fields() { return std::tuple{shell::field("gate", &GateArgs::gate)}; }
};

struct UploadArgs {
  shell::Bytes data;
  static constexpr auto fields() { return std::tuple{shell::field("data", &UploadArgs::data)}; }
};

struct Held {
  static constexpr std::string_view resource_kind = "test resource";
};

struct StreamArgs {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::optional<bool> text;
  static constexpr auto fields() {
    return std::tuple{shell::field("count", &StreamArgs::count), shell::field("size", &StreamArgs::size),
                      shell::field("text", &StreamArgs::text)};
  }
};

// Counts live TestStream objects rather than open resources: the producing task keeps its own
// shared pointer, so a closed stream still counts until that task ends.
std::atomic<std::size_t> test_streams{0};

struct TestStream {
  static constexpr std::string_view resource_kind = "test stream";
  TestStream() { ++test_streams; }
  ~TestStream() { --test_streams; }
  // Cancelling makes a pending or later push answer false, which ends the producing task.
  void close() { stream.cancel(); }
  shell::PageStream stream{64 * 1024};
};

struct ReadArgs {
  shell::Resource<TestStream> rid;
  static constexpr auto fields() { return std::tuple{shell::field("rid", &ReadArgs::rid)}; }
};

// Holds the saves of "held_*" store files until the page lets them go. So that a fault fails a
// test rather than hangs it, a save goes on by itself after a minute.
struct SaveGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t held = 0;
  bool open = false;

  // Only writes of files whose name starts with "held_" wait; any other work returns at once.
  void operator()(shell::store_detail::FileWork what, const std::string& path) {
    if (what != shell::store_detail::FileWork::write ||
        !std::filesystem::path(path).filename().string().starts_with("held_"))
      return;
    std::unique_lock lock(mutex);
    ++held;
    // Returns when `open` is true or after a minute; `open` is never reset, so once released every
    // later save passes without waiting.
    changed.wait_for(lock, std::chrono::minutes(1), [&] { return open; });
    --held;
  }
};

// Holds one open store as a long listing or a save of a large store would: its lock, and the
// registry of open stores, on a thread of its own until the page lets go (or a minute has
// passed).
struct StoreHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
};

// Keeps the calls waiting at each gate: a page decides when their work ends, so that a test can
// end it after the page that made them went, without waiting for a clock.
class TestService final : public shell::Service {
 public:
  TestService() : Service("test") {}
  std::span<const shell::CommandRow> commands() const override;

  // The app is held weakly so a waiting call does not keep it alive; the document is taken when
  // the call arrives, so the resource made later still belongs to the caller's document, even if
  // that document has gone.
  struct Waiting {
    std::weak_ptr<shell::App> app;
    shell::DocumentKey document;
    shell::PendingAnswer answer;
  };
  std::mutex mutex;
  // Keyed by gate name: an entry appears with the first waiting call and is erased when the gate
  // opens.
  std::map<std::string, std::vector<Waiting>> gates;
  // Shared because the store's file gate lambda holds its own reference to it.
  std::shared_ptr<SaveGate> saves = std::make_shared<SaveGate>();
  std::shared_ptr<StoreHold> store_hold = std::make_shared<StoreHold>();
};

shell::CommandResult echo(shell::PageCall&, EchoArgs& a) { return std::move(a.value); }

shell::CommandResult bytes(shell::PageCall&, const BytesArgs& a) {
  std::vector<std::uint8_t> out(a.size);
  // Byte i is i * 7 cut to 8 bits; for example, i = 40 gives 280, stored as 24.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  return shell::Bytes{std::move(out)};
}

// What arrived, small enough to answer as JSON: how many bytes, and their sum.
shell::CommandResult upload(shell::PageCall&, const UploadArgs& a) {
  std::uint64_t sum = 0;
  for (auto b : a.data.data) sum += b;
  return nlohmann::json{{"length", a.data.data.size()}, {"sum", sum}};
}

shell::CommandResult hold(shell::PageCall& call, const shell::NoArguments&) {
  return shell::add_resource(call, std::make_shared<Held>());
}

shell::CommandResult held(shell::PageCall& call, const shell::NoArguments&) { return call.app->resources->size(); }

// The answer is not given here; it stays pending until open_gate for this gate answers it.
void hold_at_gate(TestService& service, shell::PageCall& call, const GateArgs& a, shell::PendingAnswer answer) {
  std::lock_guard lock(service.mutex);
  service.gates[a.gate].push_back({call.app, shell::document_of(call), std::move(answer)});
}

shell::CommandResult waiting(TestService& service, shell::PageCall&, const GateArgs& a) {
  std::lock_guard lock(service.mutex);
  auto it = service.gates.find(a.gate);
  // A gate nobody has waited at answers 0.
  return it == service.gates.end() ? 0 : it->second.size();
}

shell::CommandResult open_gate(TestService& service, shell::PageCall&, const GateArgs& a) {
  std::vector<TestService::Waiting> resumed;
  {
    std::lock_guard lock(service.mutex);
    if (auto it = service.gates.find(a.gate); it != service.gates.end()) {
      // The waiters are moved out under the lock and answered after it is released; a call
      // arriving after the erase starts a fresh list for the next opening.
      resumed = std::move(it->second);
      service.gates.erase(it);
    }
  }
  for (auto& w : resumed) {
    // When the app is gone the answer is dropped unanswered, yet it still counts in the returned
    // number.
    if (auto app = w.app.lock()) w.answer(app->resources->add(w.document, std::make_shared<Held>()));
  }
  return resumed.size();
}

asio::awaitable<void> produce(std::shared_ptr<TestStream> s, StreamArgs a) {
  for (std::uint64_t j = 0; j < a.count; ++j) {
    shell::Reply chunk;
    if (a.text.value_or(false)) {
      // The letter cycles every 26 chunks: chunk 27 is filled with 'b'.
      chunk = nlohmann::json(std::string(a.size, static_cast<char>('a' + j % 26)));
    } else {
      std::vector<std::uint8_t> bytes(a.size);
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + j);
      chunk = shell::Bytes{std::move(bytes)};
    }
    // A refused push means the stream was cancelled; the task stops without ending the stream.
    if (!co_await s->stream.push(std::move(chunk))) co_return;
  }
  s->stream.end();
}

shell::CommandResult open_stream(shell::PageCall& call, const StreamArgs& a) {
  auto s = std::make_shared<TestStream>();
  // The resource is registered before the task starts, so the page has an id before the first
  // chunk is pushed.
  const auto rid = shell::add_resource(call, s);
  shell::start_detached_task(produce(std::move(s), a));
  return rid;
}

void read_stream(shell::PageCall&, const ReadArgs& a, shell::PendingAnswer answer) {
  // The answer stays pending until the stream has a chunk or ends.
  a.rid->stream.read(std::move(answer));
}

shell::CommandResult streams(shell::PageCall&, const shell::NoArguments&) { return test_streams.load(); }

shell::CommandResult saves_held(TestService& service, shell::PageCall&, const shell::NoArguments&) {
  std::lock_guard lock(service.saves->mutex);
  return service.saves->held;
}

shell::CommandResult release_saves(TestService& service, shell::PageCall&, const shell::NoArguments&) {
  std::lock_guard lock(service.saves->mutex);
  service.saves->open = true;
  service.saves->changed.notify_all();
  // Answers how many saves were waiting when released.
  return service.saves->held;
}

struct PathArgs {
  std::string path;
  static constexpr auto fields() { return std::tuple{shell::field("path", &PathArgs::path)}; }
};

void hold_store(TestService& service, shell::PageCall& call, const PathArgs& a, shell::PendingAnswer answer) {
  auto* plugin = call.app->plugin<shell::StorePlugin>("store");
  auto folder = shell::app_data_folder(call.app->identifier);
  if (!plugin || !folder) return answer(std::unexpected(std::string("no store plug-in or data folder")));
  std::shared_ptr<shell::store_detail::StoreData> data;
  {
    std::lock_guard lock(plugin->state().mutex);
    // Open stores are keyed by the data folder joined with the relative path; the entry holds its
    // data weakly, so a closed store reads as null.
    auto it = plugin->state().stores.find(*folder + "/" + a.path);
    if (it != plugin->state().stores.end()) data = it->second.data.lock();
  }
  if (!data) return answer(std::unexpected("the store " + a.path + " is not open"));
  // The thread takes the registry lock, then the store's lock, then the hold's mutex, and answers
  // true only once all three are held. Because `released` is never reset, any hold after a release
  // ends at once.
  std::thread([plugin, data, hold = service.store_hold, answer = std::move(answer)]() mutable {
    std::lock_guard registry(plugin->state().mutex);
    shell::store_detail::StoreData::Locked store(*data);
    std::unique_lock lock(hold->mutex);
    hold->holding = true;
    answer(true);
    hold->changed.wait_for(lock, std::chrono::minutes(1), [&] { return hold->released; });
    hold->holding = false;
  }).detach();
}

shell::CommandResult release_store(TestService& service, shell::PageCall&, const shell::NoArguments&) {
  std::lock_guard lock(service.store_hold->mutex);
  // Answers false when no thread holds a store, for example if it already gave up after its
  // minute.
  const bool was_holding = service.store_hold->holding;
  service.store_hold->released = true;
  service.store_hold->changed.notify_all();
  return was_holding;
}

// What the main loop spent between two waits for events, on the main thread's own clock (what
// it ran, not what it waited for a processor): the longest such stretch since the last ask.
struct LoopWatch {
  GPollFunc poll = nullptr;
  std::uint64_t iterations = 0;
  double woke_cpu = -1;
  double woke_wall = 0;
  double longest_cpu = 0;
  double longest_wall = 0;
};
LoopWatch loop_watch;

// Seconds as a double, so differences of two readings give a stretch's length.
double clock_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Each call first closes the stretch that began when the previous poll returned, then waits, then
// starts a new stretch. On the first call woke_cpu is -1, so nothing is measured. Example: woken
// at 2.000 s of thread time and polled again at 2.012 s gives a 12 ms stretch.
gint watched_poll(GPollFD* fds, guint count, gint timeout) {
  auto& w = loop_watch;
  if (w.woke_cpu >= 0) {
    ++w.iterations;
    w.longest_cpu = std::max(w.longest_cpu, clock_seconds(CLOCK_THREAD_CPUTIME_ID) - w.woke_cpu);
    w.longest_wall = std::max(w.longest_wall, clock_seconds(CLOCK_MONOTONIC) - w.woke_wall);
  }
  // The poll function saved at install is the context's own, so the waiting itself is unchanged.
  const gint ready = w.poll(fds, count, timeout);
  w.woke_cpu = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
  w.woke_wall = clock_seconds(CLOCK_MONOTONIC);
  return ready;
}

shell::CommandResult main_loop(shell::PageCall&, const shell::NoArguments&) {
  auto& w = loop_watch;
  nlohmann::json out{{"iterations", w.iterations},
                     {"longestCpuMs", w.longest_cpu * 1e3},
                     {"longestWallMs", w.longest_wall * 1e3},
                     {"cpuMs", clock_seconds(CLOCK_THREAD_CPUTIME_ID) * 1e3}};
  // Only the counts are reset; the wake times stay, so the stretch in progress is still measured.
  w.iterations = 0;
  w.longest_cpu = w.longest_wall = 0;
  return out;
}

// "bytes" and "upload" run on the blocking pool. The rows' names also decide which grants
// with_test_grants adds.
constexpr shell::CommandRow rows[] = {
    shell::command<&echo>("echo"),
    shell::command<&bytes>("bytes", shell::RunsOn::blocking_pool),
    shell::command<&upload>("upload", shell::RunsOn::blocking_pool),
    shell::command<&hold>("hold"),
    shell::command<&held>("held"),
    shell::command<&hold_at_gate>("hold_at_gate"),
    shell::command<&waiting>("waiting"),
    shell::command<&open_gate>("open_gate"),
    shell::command<&open_stream>("open_stream"),
    shell::command<&read_stream>("read_stream"),
    shell::command<&streams>("streams"),
    shell::command<&saves_held>("saves_held"),
    shell::command<&release_saves>("release_saves"),
    shell::command<&hold_store>("hold_store"),
    shell::command<&release_store>("release_store"),
    shell::command<&main_loop>("main_loop"),
};

std::span<const shell::CommandRow> TestService::commands() const { return rows; }

}  // namespace

void install_test_service(const shell::AppHandle& app) {
  auto service = std::make_shared<TestService>();
  // Without a store plug-in nothing is gated and saves_held stays 0.
  if (auto* store = app->plugin<shell::StorePlugin>("store"))
    store->state().file_gate = [saves = service->saves](shell::store_detail::FileWork what, const std::string& path) {
      (*saves)(what, path);
    };
  app->builtin_services.push_back(std::move(service));
  // The set-up runs on the main thread, inside its loop.
  GMainContext* context = g_main_context_default();
  // Kept before the replacement, because watched_poll forwards every wait to it.
  loop_watch.poll = g_main_context_get_poll_func(context);
  g_main_context_set_poll_func(context, watched_poll);
}

shell::PermissionGate with_test_grants(const shell::PermissionGate& gate) {
  shell::ResolvedTable table = gate.resolved();
  // at throws when the resolved table has no grant for the store's "get".
  const auto grants = table.allowed.at("plugin:store|get");
  for (const auto& row : rows) table.allowed["plugin:test|" + std::string(row.name)] = grants;
  return shell::PermissionGate(gate.manifests(), std::move(table));
}

}  // namespace test_host
