#include "shell/services/services.hpp"

namespace shell {

// No command is offered yet.
std::shared_ptr<Service> make_fs_service() { return std::make_shared<TableService>("fs", std::span<const CommandRow>{}); }

}  // namespace shell
