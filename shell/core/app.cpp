/*
 * Name lookups for the app's parts: find_service searches the built-in services before the
 * plug-ins, so a built-in hides a plug-in with its name.
 */
#include "shell/core/app.hpp"

#include "shell/core/plugin.hpp"

namespace shell {

Plugin* App::find_plugin(std::string_view name) const {
  for (const auto& p : plugins)
    if (p && p->name() == name) return p.get();
  return nullptr;
}

Plugin* App::find_service(std::string_view name) const {
  for (const auto& s : builtin_services)
    if (s && s->name() == name) return s.get();
  return find_plugin(name);
}

}  // namespace shell
