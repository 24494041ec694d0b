// "plugin:resources|close": the calling document lets go of one of its resources.

#include "shell/services/resources/resources_service.hpp"

namespace shell {
namespace {

struct CloseArgs {
  AnyResourceId rid;
  static constexpr auto fields() { return std::tuple{field("rid", &CloseArgs::rid)}; }
};

CommandResult close(PageCall& call, const CloseArgs& a) {
  if (!call.app || !call.app->resources->close(document_of(call), a.rid.id))
    return std::unexpected("no resource is open under the resource id " + std::to_string(a.rid.id));
  return nullptr;
}

constexpr CommandRow rows[] = {command<&close>("close")};

}  // namespace

std::shared_ptr<Service> make_resources_service() { return std::make_shared<TableService>("resources", rows); }

}  // namespace shell
