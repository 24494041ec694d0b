#include "shell/services/services.hpp"

namespace shell {

std::shared_ptr<Service> make_os_service() { return std::make_shared<TableService>("os", std::span<const CommandRow>{}); }

}  // namespace shell
