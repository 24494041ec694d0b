#pragma once
// A console reporter that, at the end of a run, prints each benchmark's median real time as a
// ratio to the median of a bare baseline measured in the same run. Benchmarks need repetitions
// (e.g. ->Repetitions(9)->ReportAggregatesOnly(true)) to have a median.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `baseline`: the benchmark's name as reported ("BM_Baseline", "fn/arg"); `what`: how the
  // ratio line names it.
  RatioReporter(std::string baseline, std::string what)
      : ConsoleReporter(OO_Tabular), baseline_(std::move(baseline)), what_(std::move(what)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] =
            run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    auto base = medians_.find(baseline_);
    if (base == medians_.end() || base->second <= 0) return;
    std::printf("\nmedian real time as a ratio to %s (%.3f us):\n", what_.c_str(), base->second / 1000);
    for (const auto& [name, ns] : medians_)
      std::printf("  %-44s %12.1f ns  %10.4f\n", name.c_str(), ns, ns / base->second);
  }

 private:
  std::string baseline_;
  std::string what_;
  std::map<std::string, double> medians_;  // in nanoseconds, whatever unit a benchmark reports in
};

// The main of a benchmark executable that reports ratios to `baseline`.
inline int run_with_ratios(int argc, char** argv, std::string baseline, std::string what) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(baseline), std::move(what));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
