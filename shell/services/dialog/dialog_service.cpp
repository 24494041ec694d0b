#include "shell/services/services.hpp"

namespace shell {

// No command is offered yet.
std::shared_ptr<Service> make_dialog_service() { return std::make_shared<TableService>("dialog", std::span<const CommandRow>{}); }

}  // namespace shell
