// The system-information service "os" (shell/services/os/os_info.hpp). Its commands take no
// arguments.
#include "shell/core/runtime/folders.hpp"
#include "shell/services/os/os_info.hpp"
#include "shell/services/os/os_service.hpp"

namespace shell {
namespace {

// Facts fixed at build time always succeed as JSON strings. The overload below passes a failed
// live read's error text on as the command's failure.
CommandResult text(std::string_view value) { return nlohmann::json(std::string(value)); }
CommandResult text(std::expected<std::string, std::string> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return nlohmann::json(std::move(*value));
}

CommandResult os_arch(PageCall&, NoArguments) { return text(os_info::arch()); }
CommandResult os_exe_extension(PageCall&, NoArguments) { return text(os_info::exe_extension()); }
CommandResult os_family(PageCall&, NoArguments) { return text(os_info::family()); }
CommandResult os_hostname(PageCall&, NoArguments) { return text(os_info::hostname()); }
CommandResult os_os_type(PageCall&, NoArguments) { return text(os_info::os_type()); }
CommandResult os_platform(PageCall&, NoArguments) { return text(os_info::platform()); }
CommandResult os_version(PageCall&, NoArguments) { return text(os_info::version()); }

// An unset or unusable locale is not a failure: the command answers JSON null.
CommandResult os_locale(PageCall&, NoArguments) {
  auto tag = os_info::locale_from(process_environment());
  return tag ? nlohmann::json(std::move(*tag)) : nlohmann::json(nullptr);
}

// Each row ties the name a page calls to its handler. make_os_service puts the whole table under
// the service name "os".
constexpr CommandRow rows[] = {
    command<&os_arch>("arch"),         command<&os_exe_extension>("exe_extension"),
    command<&os_family>("family"),     command<&os_hostname>("hostname"),
    command<&os_locale>("locale"),     command<&os_os_type>("os_type"),
    command<&os_platform>("platform"), command<&os_version>("version"),
};

}  // namespace

std::shared_ptr<Service> make_os_service() { return std::make_shared<TableService>("os", rows); }

}  // namespace shell
