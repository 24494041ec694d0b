// A page call's native path (reading the relay's message, admission by the application's own
// permission gate, argument taking, the answer), beside a bare baseline in the same run: reading
// the same message with the JSON library and writing the same answer text.

#include "bench/ratio_reporter.hpp"
#include "context/context.hpp"
#include "shell/core/calls/arguments.hpp"
#include "shell/core/calls/bridge.hpp"
#include "shell/core/calls/plugin.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

const std::string local_call =
    R"({"cmd":"get_env_var","url":"app://localhost/index.html","main":true,"args":{"name":"HOME"}})";
const std::string remote_service_call =
    R"({"cmd":"plugin:store|get","url":"https://www.example.com/app/page?x=1","main":true,"args":{"key":"window_size"}})";
const std::string other_frame_call =
    R"({"cmd":"plugin:store|get","url":"https://ads.example.net/frame.html","main":false,"args":{"key":"window_size"}})";
const std::string remote_app_call =
    R"({"cmd":"get_env_var","url":"https://www.example.com/app/page?x=1","main":true,"args":{"name":"HOME"}})";

void BM_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(local_call);
    std::string name = doc["args"]["name"].get<std::string>();
    std::string answer = "[true," + nlohmann::json(name).dump() + "]";
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_Baseline)->Repetitions(9)->ReportAggregatesOnly(true);

// A page service that answers with the text of its "key" argument.
class EchoStore : public shell::Plugin {
 public:
  std::string_view name() const override { return "store"; }
  bool handle_command(std::string_view, shell::PageCall&& call) override {
    auto key = shell::take_call_argument(call, "get", "key");
    shell::answer_page_call(call, key ? shell::CommandResult(*key) : std::unexpected(key.error()));
    return true;
  }
};

// Each message in turn, so that with two frames every call reads its frame's address anew.
void bridge_path(benchmark::State& state, std::vector<std::string> messages) {
  static const shell::GeneratedContext context = context::build_context({});
  auto app = std::make_shared<shell::App>();
  app->plugins.push_back(std::make_shared<EchoStore>());
  shell::Bridge bridge(app, context.gate);
  (void)bridge.set_content_address("app://localhost");
  bridge.set_command_dispatcher([](shell::PageCall&& call) {
    if (call.command != "get_env_var") return false;
    auto name = shell::take_call_argument(call, "get_env_var", "name");
    shell::answer_page_call(call, name ? shell::CommandResult(*name) : std::unexpected(name.error()));
    return true;
  });
  std::size_t answered = 0;
  shell::Responder reply = [&](bool, std::string text) { answered += text.size(); };
  std::size_t i = 0;
  for (auto _ : state) bridge.handle_message(messages[i++ % messages.size()], "main", "main", reply);
  if (answered == 0) state.SkipWithError("no answer");
}
// A local page calls an application command that the dispatcher answers at once.
BENCHMARK_CAPTURE(bridge_path, local_app_command, {local_call})->Repetitions(9)->ReportAggregatesOnly(true);
// The site calls a page-service command, admitted by matching its address.
BENCHMARK_CAPTURE(bridge_path, remote_service_command, {remote_service_call})
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
// The same from two frames in turn: the address is read for every call.
BENCHMARK_CAPTURE(bridge_path, remote_service_command_two_frames, {remote_service_call, other_frame_call})
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
// The site calls an application command and is refused.
BENCHMARK_CAPTURE(bridge_path, remote_refused, {remote_app_call})->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, "BM_Baseline", "reading the message and writing the answer");
}
