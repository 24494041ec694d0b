// The path service's join and resolve at 10^4, 10^5 and 10^6 parts, whose time per part stays
// flat when the work grows linearly; and what a resolve of 10^6 parts costs the main thread
// through the whole page-call path (reading the message, admission, the arguments, the work,
// the answer), beside the main thread's own reading of that message: a page call sent behind
// it waits that long.

#include "bench/ratio_reporter.hpp"
#include "context/context.hpp"
#include "shell/core/calls/bridge.hpp"
#include "shell/core/calls/service.hpp"
#include "shell/services/builtin_services.hpp"
#include "shell/services/path/paths.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> make_parts(std::size_t n) {
  std::vector<std::string> parts;
  parts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) parts.push_back(i % 7 == 6 ? ".." : "p" + std::to_string(i % 1000));
  return parts;
}

void BM_join(benchmark::State& state) {
  const auto parts = make_parts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(shell::paths::join(parts));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_join)->RangeMultiplier(10)->Range(10'000, 1'000'000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_resolve(benchmark::State& state) {
  const auto parts = make_parts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(shell::paths::resolve(parts, "/home/user/work"));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_resolve)->RangeMultiplier(10)->Range(10'000, 1'000'000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// The relay's message for a resolve of a million parts from the site.
const std::string& big_message() {
  static const std::string text = [] {
    nlohmann::json message = {{"cmd", "plugin:path|resolve"},
                              {"url", "https://www.example.com/app/page"},
                              {"main", true},
                              {"doc", "0123456789abcdef0123456789abcdef"},
                              {"args", {{"paths", make_parts(1'000'000)}}}};
    return message.dump();
  }();
  return text;
}

// The baseline: the main thread reads the message, which it must do before anything else.
void BM_message_read(benchmark::State& state) {
  const std::string& text = big_message();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_message_read)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// The whole call on the main thread, answer included: how long a call queued behind it waits.
void BM_page_call_resolve(benchmark::State& state) {
  static const shell::GeneratedContext context = context::build_context({});
  auto app = std::make_shared<shell::App>();
  app->builtin_services = shell::make_builtin_services();
  shell::Bridge bridge(app, context.gate);
  std::size_t answered = 0;
  bool ok = false;
  shell::Responder reply = [&](bool, std::string text) {
    answered += text.size();
    ok = text.starts_with("[true,");
  };
  const std::string& text = big_message();
  for (auto _ : state) bridge.handle_message(text, "main", "main", reply);
  if (!ok || answered == 0) state.SkipWithError("the call was not answered with a path");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_page_call_resolve)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, "BM_message_read", "reading the message of a 10^6-part resolve");
}
