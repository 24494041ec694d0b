// download_file of a 1 GiB loopback body, with a native listener counting its progress events,
// against `curl -o` of the same body; run_command "true" against `sh -c true` started directly.
// Each pair runs in the same process against the same server, and the summary gives ratios;
// run_command and sh also run in turns, for a ratio that a busy machine's changing load does not
// tilt.
//
// The target files go to $DOVRIN_BENCH_DIR, else /dev/shm (so that the disk does not decide),
// else the temporary folder; each is removed after its iteration.

#include "src/command/cmds.hpp"

#include "tests/support/loopback_server.hpp"
#include "shell/core/events.hpp"
#include "shell/core/task_runner.hpp"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>

extern char** environ;

namespace cmds = brenvolt_lib::command::cmds;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t body_size = 1ull << 30;

fs::path target_dir() {
  static const fs::path dir = [] {
    fs::path base = std::getenv("DOVRIN_BENCH_DIR") ? fs::path(std::getenv("DOVRIN_BENCH_DIR"))
                    : fs::is_directory("/dev/shm")  ? fs::path("/dev/shm")
                                                    : fs::temp_directory_path();
    fs::path d = base / ("dovrin-commands-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Serves the body from one 4 MiB block, sent over and over.
dovrin_test::LoopbackServer& server() {
  static dovrin_test::LoopbackServer s([](const dovrin_test::HttpRequest&, dovrin_test::Connection& c) {
    static const std::string block = [] {
      std::string b(4u << 20, '\0');
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 % 251);
      return b;
    }();
    if (!c.send(dovrin_test::response_head(200, {{"Content-Length", std::to_string(body_size)}}))) return;
    for (std::uint64_t sent = 0; sent < body_size; sent += block.size())
      if (!c.send(block)) return;
  });
  return s;
}

// Resident and peak resident memory of this process, in KiB.
std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size()));
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

int spawn_and_wait(std::vector<std::string> argv_text, bool quiet) {
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// One run_command "true" through the task runner, answered; false when it failed.
bool run_command_true(const shell::AppHandle& app) {
  std::promise<bool> answered;
  shell::PageCall call;
  call.command = "run_command";
  call.arguments = nlohmann::json{{"command", "true"}};
  call.app = app;
  call.responder = std::make_shared<shell::ResponderSlot>(
      [&answered](bool ok, std::string text) { answered.set_value(ok && text == "\"\""); });
  shell::start_detached_task(cmds::run_command(std::move(call)));
  return answered.get_future().get();
}

void BM_CurlDashO(benchmark::State& state) {
  const std::string url = server().url("/body.bin");
  const fs::path out = target_dir() / "curl.bin";
  for (auto _ : state) {
    if (spawn_and_wait({"curl", "-s", "-o", out.string(), url}, false) != 0) state.SkipWithError("curl failed");
    state.PauseTiming();
    if (fs::file_size(out) != body_size) state.SkipWithError("curl wrote a short file");
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}

void BM_DownloadFile(benchmark::State& state) {
  auto app = std::make_shared<shell::App>();
  app->events = std::make_shared<shell::EventBroadcaster>();
  std::atomic<std::uint64_t> events{0}, last_downloaded{0};
  app->events->listen("download_progress", [&](std::uint64_t, const std::string& payload) {
    events.fetch_add(1, std::memory_order_relaxed);
    const auto at = payload.find("\"downloaded\":") + 13;
    last_downloaded.store(std::strtoull(payload.c_str() + at, nullptr, 10), std::memory_order_relaxed);
  });
  // The "save_path: " line goes to standard output, which the benchmark's report uses.
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  std::uint64_t growth_kib = 0, event_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = target_dir() / "body.bin";
    fs::remove(file);
    events = 0;
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
    reset_peak_rss();
    const std::uint64_t rss_before = status_kib("VmRSS:");
    state.ResumeTiming();

    std::promise<bool> answered;
    shell::PageCall call;
    call.command = "download_file";
    call.arguments = nlohmann::json{{"url", server().url("/body.bin")}, {"savePath", target_dir().string()}, {"fileId", "bench"}};
    call.app = app;
    call.responder = std::make_shared<shell::ResponderSlot>(
        [&answered](bool ok, std::string text) { answered.set_value(ok && text == "null"); });
    shell::start_detached_task(cmds::download_file(std::move(call)));
    const bool ok = answered.get_future().get();

    state.PauseTiming();
    ::dup2(saved_stdout, STDOUT_FILENO);
    growth_kib = std::max(growth_kib, status_kib("VmHWM:") - rss_before);
    event_total += events;
    if (!ok || fs::file_size(file) != body_size || last_downloaded != body_size)
      state.SkipWithError("the download did not complete");
    fs::remove(file);
    state.ResumeTiming();
  }
  ::close(saved_stdout);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
  state.counters["events"] = static_cast<double>(event_total) / static_cast<double>(state.iterations());
  state.counters["bytes_per_event"] = static_cast<double>(body_size * state.iterations()) / static_cast<double>(event_total);
  state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024;
}

void BM_ShDashCTrue(benchmark::State& state) {
  for (auto _ : state)
    if (spawn_and_wait({"sh", "-c", "true"}, true) != 0) state.SkipWithError("sh failed");
}

void BM_RunCommandTrue(benchmark::State& state) {
  auto app = std::make_shared<shell::App>();
  for (auto _ : state)
    if (!run_command_true(app)) state.SkipWithError("run_command failed");
}

// The two in turns, so that a change of load on the machine weighs on both alike: the counter
// "ratio" is run_command's total time over sh -c true's.
void BM_RunCommandAndShInTurns(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  auto app = std::make_shared<shell::App>();
  clock::duration ours{}, base{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    if (spawn_and_wait({"sh", "-c", "true"}, true) != 0) state.SkipWithError("sh failed");
    const auto t1 = clock::now();
    if (!run_command_true(app)) state.SkipWithError("run_command failed");
    base += t1 - t0;
    ours += clock::now() - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(ours) / std::chrono::duration<double>(base);
}

// The same command body driven on the calling thread: what the runner costs without the task
// runner's hand-overs between threads.
void BM_RunShellCommandInline(benchmark::State& state) {
  for (auto _ : state)
    if (!shell::run_to_completion(cmds::run_shell_command("true"))) state.SkipWithError("run_shell_command failed");
}

BENCHMARK(BM_CurlDashO)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_DownloadFile)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ShDashCTrue)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_RunCommandTrue)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_RunShellCommandInline)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_RunCommandAndShInTurns)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();

// Prints, after the usual table, each pair's median real time as a ratio.
class PairReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
        if (auto ratio = run.counters.find("ratio"); ratio != run.counters.end())
          turns_ratio_ = ratio->second.value;
      }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("BM_DownloadFile", "BM_CurlDashO", "download_file throughput / curl -o throughput", true);
    ratio("BM_RunCommandTrue", "BM_ShDashCTrue", "run_command \"true\" time / sh -c true time", false);
    ratio("BM_RunShellCommandInline", "BM_ShDashCTrue", "its body on the calling thread / sh -c true time", false);
    if (turns_ratio_) std::printf("run_command \"true\" time / sh -c true time, in turns (median): %.3f\n", *turns_ratio_);
  }

 private:
  void ratio(const std::string& ours, const std::string& base, const char* what, bool inverse) {
    if (!medians_.count(ours) || !medians_.count(base) || medians_[ours] <= 0) return;
    const double r = inverse ? medians_[base] / medians_[ours] : medians_[ours] / medians_[base];
    std::printf("%s (medians): %.3f\n", what, r);
  }
  std::map<std::string, double> medians_;
  std::optional<double> turns_ratio_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(target_dir());
  return 0;
}
