#include "tests/host/test_service.hpp"

#include <map>
#include <mutex>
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

// Keeps the calls waiting at each gate: a page decides when their work ends, so that a test can
// end it after the page that made them went, without waiting for a clock.
class TestService final : public shell::Service {
 public:
  TestService() : Service("test") {}
  std::span<const shell::CommandRow> commands() const override;

  struct Waiting {
    std::weak_ptr<shell::App> app;
    shell::DocumentKey document;
    shell::PendingAnswer answer;
  };
  std::mutex mutex;
  std::map<std::string, std::vector<Waiting>> gates;
};

shell::CommandResult echo(shell::PageCall&, EchoArgs& a) { return std::move(a.value); }

shell::CommandResult bytes(shell::PageCall&, const BytesArgs& a) {
  std::vector<std::uint8_t> out(a.size);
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

void hold_at_gate(TestService& service, shell::PageCall& call, const GateArgs& a, shell::PendingAnswer answer) {
  std::lock_guard lock(service.mutex);
  service.gates[a.gate].push_back({call.app, shell::document_of(call), std::move(answer)});
}

shell::CommandResult waiting(TestService& service, shell::PageCall&, const GateArgs& a) {
  std::lock_guard lock(service.mutex);
  auto it = service.gates.find(a.gate);
  return it == service.gates.end() ? 0 : it->second.size();
}

shell::CommandResult open_gate(TestService& service, shell::PageCall&, const GateArgs& a) {
  std::vector<TestService::Waiting> resumed;
  {
    std::lock_guard lock(service.mutex);
    if (auto it = service.gates.find(a.gate); it != service.gates.end()) {
      resumed = std::move(it->second);
      service.gates.erase(it);
    }
  }
  for (auto& w : resumed) {
    if (auto app = w.app.lock()) w.answer(app->resources->add(w.document, std::make_shared<Held>()));
  }
  return resumed.size();
}

constexpr shell::CommandRow rows[] = {
    shell::command<&echo>("echo"),
    shell::command<&bytes>("bytes", shell::RunsOn::task),
    shell::command<&upload>("upload", shell::RunsOn::task),
    shell::command<&hold>("hold"),
    shell::command<&held>("held"),
    shell::command<&hold_at_gate>("hold_at_gate"),
    shell::command<&waiting>("waiting"),
    shell::command<&open_gate>("open_gate"),
};

std::span<const shell::CommandRow> TestService::commands() const { return rows; }

}  // namespace

std::shared_ptr<shell::Service> make_test_service() { return std::make_shared<TestService>(); }

shell::PermissionGate with_test_grants(const shell::PermissionGate& gate) {
  shell::ResolvedTable table = gate.resolved();
  const auto grants = table.allowed.at("plugin:store|get");
  for (const auto& row : rows) table.allowed["plugin:test|" + std::string(row.name)] = grants;
  return shell::PermissionGate(gate.manifests(), std::move(table));
}

}  // namespace test_host
