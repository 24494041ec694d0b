// The process control service "process": ends the application, or ends it and starts it anew,
// through the shell's exit path (the exit work runs first: stores saved, the single-instance
// socket released).
#include "shell/services/process/process_service.hpp"

#include <cstdint>
#include <optional>
#include <tuple>

namespace shell {
namespace {

struct ExitArgs {
  // An exit status holds 0 to 255; the reader refuses anything else.
  std::optional<std::uint8_t> code;
  static constexpr auto fields() { return std::tuple{field("code", &ExitArgs::code)}; }
};

CommandResult process_exit(PageCall& call, const ExitArgs& a) {
  if (!call.app || !call.app->request_exit) return std::unexpected(std::string("the application cannot be ended from here"));
  call.app->request_exit(a.code.value_or(0));
  return nlohmann::json(nullptr);
}

CommandResult process_restart(PageCall& call, NoArguments) {
  if (!call.app || !call.app->request_restart)
    return std::unexpected(std::string("the application cannot be restarted from here"));
  call.app->request_restart();
  return nlohmann::json(nullptr);
}

constexpr CommandRow rows[] = {
    command<&process_exit>("exit"),
    command<&process_restart>("restart"),
};

}  // namespace

std::shared_ptr<Service> make_process_service() { return std::make_shared<TableService>("process", rows); }

}  // namespace shell
