// The shell builder and the building of the application, the same on every platform: the order
// of the steps, the launch notification and the exit work. What differs per platform sits
// behind Platform (shell/core/platform/platform.hpp).

#include "shell/core/runtime/shell.hpp"

#include "shell/base/try.hpp"
#include "shell/core/runtime/descriptor_limit.hpp"

#include "shell/core/calls/events.hpp"
#include "shell/core/lifetime/fatal.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/calls/page_channel.hpp"
#include "shell/core/platform/platform.hpp"
#include "shell/core/lifetime/quit_signals.hpp"
#include "shell/core/runtime/relaunch.hpp"
#include "shell/js/scripts.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace shell {

ShellBuilder create_shell_builder() {
  ShellBuilder b;
  // The shell's own dispatcher drops every page call and reports it unhandled; its own set-up
  // hook does nothing.
  b.dispatcher = [](PageCall&&) { return false; };
  b.setup_hook = [](const AppHandle&) -> std::expected<void, std::string> { return {}; };
  return b;
}

ShellBuilder set_menu_builder(ShellBuilder b, MenuBuilder menu_builder) {
  b.menu_builder = std::move(menu_builder);
  return b;
}

ShellBuilder install_plugin(ShellBuilder b, std::shared_ptr<Plugin> plugin) {
  std::erase_if(b.plugins, [&](const auto& p) { return p->name() == plugin->name(); });
  b.plugins.push_back(std::move(plugin));
  return b;
}

ShellBuilder set_builtin_services(ShellBuilder b, std::vector<std::shared_ptr<Plugin>> services) {
  b.builtin_services = std::move(services);
  return b;
}

ShellBuilder set_command_dispatcher(ShellBuilder b, CommandDispatcher dispatcher) {
  b.dispatcher = std::move(dispatcher);
  return b;
}

ShellBuilder set_setup_hook(ShellBuilder b, SetupHook hook) {
  b.setup_hook = std::move(hook);
  return b;
}

namespace {

// What the running application keeps for the rest of the process.
struct Running {
  std::unique_ptr<Platform> platform;
  std::unique_ptr<GeneratedContext> context;
  AppHandle app;
  SetupHook setup_hook;
  int exit_status = 0;
  bool exiting = false;
  bool restart = false;
};
Running* running = nullptr;

// The launch notification: the loop runs. The configuration record's own windows would be
// opened here; then the set-up hook, once. No failure may leave this notification.
void launch() {
  try {
    auto hook = std::move(running->setup_hook);
    running->setup_hook = nullptr;
    if (hook) {
      auto result = hook(running->app);
      if (!result) {
        std::fprintf(stderr, "the set-up hook failed: %s\n", result.error().c_str());
        std::abort();
      }
    }
  } catch (const FatalStop& stop) {
    std::fprintf(stderr, "%s\n", stop.message.c_str());
    std::fflush(stderr);
    std::abort();
  }
}

[[noreturn]] void finish(int status) {
  close_main_queue();
  main_loop_ended();
  if (running && running->app) run_exit_work(*running->app);
  std::fflush(stdout);
  std::fflush(stderr);
  if (running && running->restart) {
    if (auto started = start_new_instance(); !started) {
      std::fprintf(stderr, "the application could not be started anew: %s\n", started.error().c_str());
      status = 1;
    }
  }
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

namespace {
void quit_with(int status, bool restart) {
  (void)run_on_main([status, restart] {
    if (!running || running->exiting) return;
    running->exiting = true;
    running->exit_status = status;
    running->restart = restart;
    running->platform->loop().quit();
  });
}
}  // namespace

void request_exit(int status) { quit_with(status, false); }

void request_restart() { quit_with(0, true); }

std::expected<void, std::string> enter_event_loop(ShellBuilder builder, GeneratedContext context) {
  // A closed standard output or pipe must not kill the application.
  std::signal(SIGPIPE, SIG_IGN);
  mark_main_thread();
  // Before anything opens a descriptor: the soft limit of a desktop session is far below what
  // many pages' connections, files and watches may need. A limit that cannot be raised stays.
  (void)raise_descriptor_limit();

  if (!make_platform) return std::unexpected(std::string("this program links no platform backend"));
  // The native event loop.
  running = new Running;
  running->platform = make_platform();
  Platform& platform = *running->platform;
  running->context = std::make_unique<GeneratedContext>(std::move(context));
  const GeneratedContext& ctx = *running->context;
  if (auto started = platform.start(ctx); !started) return started;
  attach_main_queue(&platform.loop());
  // The system asking the application to end is a quit like the last window closing: the exit
  // work runs. Watched from here on, so that a request during the start waits for the loop.
  if (auto watched = watch_quit_signals([] { request_exit(0); }); !watched)
    std::fprintf(stderr, "warning: a signal to end the application will skip its exit work: %s\n",
                 watched.error().c_str());

  auto app = std::make_shared<App>();
  app->identifier = ctx.config.identifier;
  app->context = &ctx;
  app->request_exit = [](int status) { shell::request_exit(status); };
  app->request_restart = [] { shell::request_restart(); };
  app->claim_download_file = std::move(builder.claim_download_file);
  running->app = app;

  // The application menu: the builder's, or the shell's default when there is none.
  MenuBarRef menu;
  if (builder.menu_builder) {
    menu = SHELL_TRY((*builder.menu_builder)(app));
  } else if (builder.default_menu) {
    menu = SHELL_TRY(default_menu(app));
  }
  if (auto installed = platform.set_app_menu(menu); !installed) return installed;

  // The built-in page services and the page-command bridge; then the windows, before the
  // plug-ins: the single-instance guard may look for them from a worker thread as soon as it
  // listens.
  WebViewSetup setup;
  if (ctx.config.app.with_global_page_api && ctx.page_api_scripts)
    setup.page_api_scripts.assign(ctx.page_api_scripts->begin(), ctx.page_api_scripts->end());
  setup.relay_script = js::relay_script();
  app->builtin_services = std::move(builder.builtin_services);
  setup.channel = std::make_shared<PageChannel>(app, builder.dispatcher);
  setup.console_to_stdout = builder.console_to_stdout;
  auto windows = SHELL_TRY(platform.make_window_manager(app, std::move(setup)));
  windows->on_last_window_closed([] { request_exit(0); });
  // Hidden windows alone are no way back to the application for the user, and a later start
  // only brings forward what is shown: it ends, unless a tray icon of it is on the panel.
  windows->on_last_seen_window_closed([weak = std::weak_ptr<App>(app)] {
    auto running_app = weak.lock();
    if (running_app && running_app->trays && running_app->trays->shows_icon()) return;
    request_exit(0);
  });
  app->windows = std::move(windows);
  app->trays = platform.make_tray_host();
  for (const auto& service : app->builtin_services) {
    auto result = service->initialise(app);
    if (!result) return std::unexpected("page service \"" + std::string(service->name()) + "\": " + result.error());
  }

  // The shell plug-ins, in install order; the single-instance guard may end the process here.
  app->plugins = std::move(builder.plugins);
  for (const auto& plugin : app->plugins) {
    auto result = plugin->initialise(app);
    if (!result) return std::unexpected("plug-in \"" + std::string(plugin->name()) + "\": " + result.error());
  }

  running->setup_hook = std::move(builder.setup_hook);
  platform.loop().run(launch);
  finish(running->exit_status);
}

}  // namespace shell
