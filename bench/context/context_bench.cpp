// Building the whole generated application context and one gate decision, beside a bare process
// start (posix_spawn of /bin/true and its wait) measured in the same run.

#include "bench/ratio_reporter.hpp"
#include "context/context.hpp"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <optional>

extern char** environ;

namespace {

void BM_ProcessStart(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_ProcessStart)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_BuildContext(benchmark::State& state) {
  for (auto _ : state) {
    shell::GeneratedContext context = context::build_context({});
    benchmark::DoNotOptimize(&context);
  }
}
BENCHMARK(BM_BuildContext)->Repetitions(9)->ReportAggregatesOnly(true);

struct Decision {
  const char* command;
  const char* address;  // null: a local page
};

void decide(benchmark::State& state, Decision what) {
  static const shell::GeneratedContext context = context::build_context({});
  std::optional<shell::Url> url;
  if (what.address) url = *shell::parse_url(what.address);
  shell::CallingPage page{.local = what.address == nullptr, .address = url ? &*url : nullptr};
  for (auto _ : state) {
    shell::GateDecision d = context.gate.decide(what.command, "main", "main", page);
    benchmark::DoNotOptimize(d);
  }
}
// One entry of five applies.
BENCHMARK_CAPTURE(decide, local_app_hide, Decision{"plugin:app|app_hide", nullptr})
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
// Nine of forty-five entries apply, matched against the site's address.
BENCHMARK_CAPTURE(decide, remote_copy_file, Decision{"plugin:fs|copy_file", "https://www.example.com/app/page?x=1"})
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
// Refused after all forty-five entries were tried.
BENCHMARK_CAPTURE(decide, remote_refused, Decision{"plugin:fs|copy_file", "ftp://www.example.com/"})
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
// The application's own command, without a look at the table.
BENCHMARK_CAPTURE(decide, local_app_command, Decision{"download_file", nullptr})
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, "BM_ProcessStart", "a bare process start");
}
