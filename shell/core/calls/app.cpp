/*
 * Looks up plug-ins and page services by name, and runs the application's exit work.
 */
#include "shell/core/calls/app.hpp"

#include "shell/core/calls/plugin.hpp"
#include "shell/core/lifetime/fatal.hpp"

#include <cstdio>

namespace shell {

Plugin* App::find_plugin(std::string_view name) const {
  for (const auto& p : plugins)
    if (p && p->name() == name) return p.get();
  return nullptr;
}

Plugin* App::find_service(std::string_view name) const {
  // Built-in services are searched first, so one of them shadows a plug-in of the same name.
  for (const auto& s : builtin_services)
    if (s && s->name() == name) return s.get();
  return find_plugin(name);
}

void run_exit_work(App& app, std::chrono::steady_clock::duration closing_bound) {
  app.resources->close_all();
  if (!app.resources->wait_for_closings(closing_bound))
    std::fprintf(stderr, "warning: the application ends while resources are still closing\n");
  for (const auto& plugin : app.plugins) {
    try {
      plugin->on_exit();
    } catch (const FatalStop& stop) {
      std::fprintf(stderr, "%s\n", stop.message.c_str());
    }
  }
}

}  // namespace shell
