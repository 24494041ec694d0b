// A burst of 10,000 writes to the window-state store, as a long drag of the window sends them:
// the writes touch only memory and end in one save. Reported beside the baseline, one bare
// write of the same file text: "ratio" is the burst's time over the bare write's.

#include "shell/core/calls/events.hpp"
#include "shell/services/store/store.hpp"
#include "tests/unit/shell/services/store/save_counter.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int burst_writes = 10'000;

void write_burst(const shell::StoreHandle& store) {
  for (int i = 0; i < burst_writes; ++i) {
    switch (i % 4) {
      case 0: shell::write_store_key(store, "window_size", {{"width", 800 + i % 200}, {"height", 600 + i % 100}}); break;
      case 1: shell::write_store_key(store, "maximized", false); break;
      case 2: shell::write_store_key(store, "fullscreen", false); break;
      default: shell::write_store_key(store, "window_position", {{"x", 10 + i % 300}, {"y", 20 + i % 300}}); break;
    }
  }
}

double bare_write_seconds(const fs::path& path, const std::string& text) {
  const auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StoreBurstOfWrites(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("store_bench_" + std::to_string(::getpid()));
  fs::create_directories(root);
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  auto app = std::make_shared<shell::App>();
  app->identifier = "org.example.bench";
  app->events = std::make_shared<shell::EventBroadcaster>();
  app->plugins.push_back(std::make_shared<shell::StorePlugin>());
  const fs::path folder = root / app->identifier;
  fs::create_directories(folder);

  SaveCounter counter(folder, "app_data.json");
  auto store = *shell::open_store(app, "app_data.json");
  double burst_total = 0, bare_total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    write_burst(store);
    const double burst = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(burst);
    burst_total += burst;
    // Wait for the automatic save, then long enough that a second one would show.
    counter.wait_for(counter.seen() + 1, std::chrono::seconds(5));
    counter.poll_until(Clock::now() + 2 * shell::store_save_delay);
    bare_total += bare_write_seconds(root / "bare.json", shell::store_file_text(store->entries()));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["saves_per_burst"] = static_cast<double>(counter.seen()) / n;
  state.counters["bare_write_us"] = bare_total / n * 1e6;
  state.counters["ratio"] = burst_total / bare_total;
  store.reset();
  fs::remove_all(root);
}

BENCHMARK(BM_StoreBurstOfWrites)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
