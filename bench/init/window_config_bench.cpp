// Reading the main window's configuration straight into the record, beside the bare baseline of
// parsing the same text into a JSON value (which a reader through an intermediate value would pay
// before reading a single field).

#include "shell/core/platform/windows.hpp"
#include "src/utils/init.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

using brenvolt_lib::utils::init::MAIN_WINDOW_CONFIG;

void BM_JsonValueBaseline(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(MAIN_WINDOW_CONFIG);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_JsonValueBaseline);

void BM_ParseIntoRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto record = shell::parse_window_configuration(MAIN_WINDOW_CONFIG);
    if (!record) state.SkipWithError(record.error().c_str());
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_ParseIntoRecord);

}  // namespace

BENCHMARK_MAIN();
