#include "shell/core/app.hpp"

#include "shell/core/plugin.hpp"

namespace shell {

Plugin* App::find_plugin(std::string_view name) const {
  for (const auto& p : plugins)
    if (p && p->name() == name) return p.get();
  return nullptr;
}

}  // namespace shell
