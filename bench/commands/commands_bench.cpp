// The samples behind bench/commands/run_commands_bench.py, which does the statistics; each line of
// standard output is one run of one side, as JSON.
//
//   commands_bench run_command RUNS CALLS   run_command "true" against `sh -c true` started
//       directly: per run, CALLS of one side in a row (measured separately), then CALLS of the
//       other, and CALLS of the two in turns; the mean time of one call of each.
//   commands_bench download RUNS            download_file of a 1 GiB loopback body, with a native
//       listener counting its progress events, against `curl -o` of the same body, in turns:
//       time, processor time and the growth of the peak resident memory.
//
// Both sides of a pair run in the same process against the same server.
//
// The target files go to $DOVRIN_BENCH_DIR, else /dev/shm (so that the disk does not decide),
// else the temporary folder; each is removed after its iteration.

#include "src/command/cmds.hpp"

#include "tests/support/loopback_server.hpp"
#include "shell/core/calls/events.hpp"
#include "shell/core/lifetime/task_runner.hpp"

#include <sys/resource.h>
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
#include <iostream>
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
  // As the application starts it.
  shell::start_io_task(cmds::run_command(std::move(call)));
  return answered.get_future().get();
}


using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// `curl -o` of the body: its time, and the processor time of the curl process.
std::pair<double, double> curl_once() {
  const fs::path out = target_dir() / "curl.bin";
  const auto t0 = Clock::now();
  pid_t pid;
  std::vector<std::string> text{"curl", "-s", "-o", out.string(), server().url("/body.bin")};
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("no curl");
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double elapsed = seconds_since(t0);
  if (status != 0 || fs::file_size(out) != body_size) throw std::runtime_error("curl did not fetch the body");
  fs::remove(out);
  return {elapsed, cpu_seconds(usage)};
}

struct DownloadRun {
  double seconds, cpu_seconds, growth_mib;
  std::uint64_t events;
};

DownloadRun download_once(const std::shared_ptr<shell::App>& app, std::atomic<std::uint64_t>& events,
                          std::atomic<std::uint64_t>& last_downloaded) {
  const fs::path file = target_dir() / "body.bin";
  fs::remove(file);
  events = 0;
  // The "save_path: " line goes to standard output, which carries the samples.
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDOUT_FILENO);
  ::close(null_fd);
  reset_peak_rss();
  const std::uint64_t rss_before = status_kib("VmRSS:");
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto t0 = Clock::now();

  std::promise<bool> answered;
  shell::PageCall call;
  call.command = "download_file";
  call.arguments = nlohmann::json{{"url", server().url("/body.bin")}, {"savePath", target_dir().string()}, {"fileId", "bench"}};
  call.app = app;
  call.responder = std::make_shared<shell::ResponderSlot>(
      [&answered](bool ok, std::string text) { answered.set_value(ok && text == "null"); });
  shell::start_detached_task(cmds::download_file(std::move(call)));
  const bool ok = answered.get_future().get();

  const double elapsed = seconds_since(t0);
  ::getrusage(RUSAGE_SELF, &after);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  if (!ok || fs::file_size(file) != body_size || last_downloaded != body_size)
    throw std::runtime_error("the download did not complete");
  fs::remove(file);
  // The server's threads are this process's too; their share is small beside the transfer's.
  return {elapsed, cpu_seconds(after) - cpu_seconds(before),
          static_cast<double>(status_kib("VmHWM:") - rss_before) / 1024, events.load()};
}

void download_samples(int runs) {
  auto app = std::make_shared<shell::App>();
  app->events = std::make_shared<shell::EventBroadcaster>();
  std::atomic<std::uint64_t> events{0}, last_downloaded{0};
  app->events->listen("download_progress", [&](std::uint64_t, const std::string& payload) {
    events.fetch_add(1, std::memory_order_relaxed);
    const auto at = payload.find("\"downloaded\":") + 13;
    last_downloaded.store(std::strtoull(payload.c_str() + at, nullptr, 10), std::memory_order_relaxed);
  });
  for (int i = 0; i < runs; ++i) {
    const DownloadRun ours = download_once(app, events, last_downloaded);
    const auto [curl_s, curl_cpu] = curl_once();
    std::cout << nlohmann::json{{"app_s", ours.seconds}, {"app_cpu_s", ours.cpu_seconds},
                                {"app_growth_mib", ours.growth_mib}, {"events", ours.events},
                                {"curl_s", curl_s}, {"curl_cpu_s", curl_cpu}}
              << std::endl;
  }
}

void run_command_samples(int runs, int calls) {
  auto app = std::make_shared<shell::App>();
  auto sh = [] {
    if (spawn_and_wait({"sh", "-c", "true"}, true) != 0) throw std::runtime_error("sh failed");
  };
  auto ours = [&app] {
    if (!run_command_true(app)) throw std::runtime_error("run_command failed");
  };
  auto mean_us = [calls](auto& one) {
    const auto t0 = Clock::now();
    for (int c = 0; c < calls; ++c) one();
    return seconds_since(t0) * 1e6 / calls;
  };
  ours();  // the first call makes the pools: start-up, not the hop
  for (int i = 0; i < runs; ++i) {
    const double app_us = mean_us(ours);
    const double sh_us = mean_us(sh);
    Clock::duration in_turns_app{}, in_turns_sh{};
    for (int c = 0; c < calls; ++c) {
      const auto t0 = Clock::now();
      ours();
      const auto t1 = Clock::now();
      sh();
      in_turns_app += t1 - t0;
      in_turns_sh += Clock::now() - t1;
    }
    const auto us = [calls](Clock::duration d) { return std::chrono::duration<double>(d).count() * 1e6 / calls; };
    std::cout << nlohmann::json{{"app_us", app_us}, {"sh_us", sh_us},
                                {"turns_app_us", us(in_turns_app)}, {"turns_sh_us", us(in_turns_sh)}}
              << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  try {
    if (mode == "run_command") {
      run_command_samples(runs, argc > 3 ? std::atoi(argv[3]) : 200);
    } else if (mode == "download") {
      download_samples(runs);
      fs::remove_all(target_dir());
    } else {
      std::fprintf(stderr, "usage: commands_bench run_command RUNS [CALLS] | download RUNS\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "commands_bench: %s\n", e.what());
    fs::remove_all(target_dir());
    return 1;
  }
  return 0;
}
