/*
 * Makes the "path" page service with an empty command table.
 */
#include "shell/services/builtin/builtins.hpp"

namespace shell {

std::shared_ptr<Service> make_path_service() { return std::make_shared<TableService>("path", std::span<const CommandRow>{}); }

}  // namespace shell
