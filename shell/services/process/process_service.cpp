#include "shell/services/services.hpp"

namespace shell {

std::shared_ptr<Service> make_process_service() { return std::make_shared<TableService>("process", std::span<const CommandRow>{}); }

}  // namespace shell
