#include "tests/host/test_service.hpp"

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

struct UploadArgs {
  shell::Bytes data;
  static constexpr auto fields() { return std::tuple{shell::field("data", &UploadArgs::data)}; }
};

struct Held {
  static constexpr std::string_view resource_kind = "test resource";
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

constexpr shell::CommandRow rows[] = {
    shell::command<&echo>("echo"),
    shell::command<&bytes>("bytes", shell::RunsOn::task),
    shell::command<&upload>("upload", shell::RunsOn::task),
    shell::command<&hold>("hold"),
    shell::command<&held>("held"),
};

}  // namespace

std::shared_ptr<shell::Service> make_test_service() { return std::make_shared<shell::TableService>("test", rows); }

shell::PermissionGate with_test_grants(const shell::PermissionGate& gate) {
  shell::ResolvedTable table = gate.resolved();
  const auto grants = table.allowed.at("plugin:store|get");
  for (const auto& row : rows) table.allowed["plugin:test|" + std::string(row.name)] = grants;
  return shell::PermissionGate(gate.manifests(), std::move(table));
}

}  // namespace test_host
