#pragma once
// The window shell's entry for an application: the shell builder that the application fills
// before the application exists, and the event loop that builds and runs it.

#include "shell/core/calls/app.hpp"
#include "shell/core/calls/bridge.hpp"
#include "shell/core/platform/menu.hpp"
#include "shell/core/calls/page_call.hpp"
#include "shell/core/calls/plugin.hpp"
#include "shell/records/generated_context.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

using MenuBuilder = std::function<std::expected<MenuBarRef, std::string>(const AppHandle&)>;
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;

struct ShellBuilder {
  std::optional<MenuBuilder> menu_builder;
  bool default_menu = true;
  std::vector<std::shared_ptr<Plugin>> plugins;
  // The window shell's built-in page services ("app", "event", "path", ...), made by the
  // services library (shell/services/builtin_services.hpp) that the program links above the core.
  std::vector<std::shared_ptr<Plugin>> builtin_services;
  CommandDispatcher dispatcher;
  SetupHook setup_hook;
  // For test builds: page console lines are written to standard output.
  bool console_to_stdout = false;
  // Where the web engine's own downloads go (App::claim_download_file).
  std::function<std::expected<std::string, std::string>(std::string_view name)> claim_download_file;
};

ShellBuilder create_shell_builder();
ShellBuilder set_menu_builder(ShellBuilder builder, MenuBuilder menu_builder);
// Appends the plug-in; one of the same name already installed is removed first.
ShellBuilder install_plugin(ShellBuilder builder, std::shared_ptr<Plugin> plugin);
ShellBuilder set_builtin_services(ShellBuilder builder, std::vector<std::shared_ptr<Plugin>> services);
ShellBuilder set_command_dispatcher(ShellBuilder builder, CommandDispatcher dispatcher);
ShellBuilder set_setup_hook(ShellBuilder builder, SetupHook hook);

// Builds the application on the platform backend and runs the native event loop on the calling
// (main) thread. Returns only when building fails, with the error; otherwise the process ends
// inside, with the exit status of the quit (0 when the last window closes).
std::expected<void, std::string> enter_event_loop(ShellBuilder builder, GeneratedContext context);

// Ends the application: the exit work (run_exit_work: the resources close, the plug-ins'
// exit runs) is done, then the process ends with `status`. From any thread.
void request_exit(int status);

// Ends the application as request_exit(0) does, but starts it anew once the exit work has run
// (the single-instance socket is free by then): the same executable with the same arguments, in
// the same working folder. From any thread.
void request_restart();

}  // namespace shell
