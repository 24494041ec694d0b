#include "shell/core/fatal.hpp"
#include "shell/core/main_queue.hpp"
#include "shell/core/relaunch.hpp"
#include "shell/gtk/gtk_windows.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/gtk/web_content.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
  std::unique_ptr<GeneratedContext> context;
  AppHandle app;
  SetupHook setup_hook;
  std::unique_ptr<WebContent> content;
  int exit_status = 0;
  bool exiting = false;
  bool restart = false;
};
Running* running = nullptr;

std::expected<MenuBarRef, std::string> default_menu(const AppHandle& app) {
  std::vector<MenuItemRef> items;
  for (auto kind : {EditItemKind::Undo, EditItemKind::Redo, EditItemKind::Cut, EditItemKind::Copy,
                    EditItemKind::Paste, EditItemKind::SelectAll}) {
    auto item = standard_edit_item(app, kind);
    if (!item) return std::unexpected(item.error());
    items.push_back(*item);
  }
  auto edit = make_submenu(app, "Edit", true, std::move(items));
  if (!edit) return std::unexpected(edit.error());
  return make_menu_bar(app, {*edit});
}

void set_default_icon(const GeneratedContext& context) {
  if (!context.default_window_icon) return;
  const Image& icon = *context.default_window_icon;
  auto bytes = icon.bytes();
  if (bytes.size() < std::size_t(icon.width) * icon.height * 4) return;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(bytes.data()), GDK_COLORSPACE_RGB,
                                               TRUE, 8, int(icon.width), int(icon.height), int(icon.width * 4),
                                               nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

gboolean launch(gpointer) {
  // The launch notification: the loop runs. The configuration record's own windows would be
  // opened here; then the set-up hook, once. No failure may leave this notification.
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
  return G_SOURCE_REMOVE;
}

[[noreturn]] void finish(int status) {
  close_main_queue();
  if (running && running->app) {
    for (const auto& plugin : running->app->plugins) {
      try {
        plugin->on_exit();
      } catch (const FatalStop& stop) {
        std::fprintf(stderr, "%s\n", stop.message.c_str());
      }
    }
  }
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
  auto quit = [status, restart] {
    if (!running || running->exiting) return;
    running->exiting = true;
    running->exit_status = status;
    running->restart = restart;
    gtk_main_quit();
  };
  if (on_main_thread()) quit();
  else post_to_main(quit);
}
}  // namespace

void request_exit(int status) { quit_with(status, false); }

void request_restart() { quit_with(0, true); }

std::expected<void, std::string> enter_event_loop(ShellBuilder builder, GeneratedContext context) {
  // A closed standard output or pipe must not kill the application.
  std::signal(SIGPIPE, SIG_IGN);
  mark_main_thread();

  // The native event loop.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

  running = new Running;
  running->context = std::make_unique<GeneratedContext>(std::move(context));
  const GeneratedContext& ctx = *running->context;
  auto app = std::make_shared<App>();
  app->identifier = ctx.config.identifier;
  app->context = &ctx;
  app->request_exit = [](int status) { shell::request_exit(status); };
  app->request_restart = [] { shell::request_restart(); };
  running->app = app;
  g_set_prgname(ctx.package.package_name.data());

  // The application menu: the builder's, or the shell's default when there is none.
  MenuBarRef menu;
  if (builder.menu_builder) {
    auto made = (*builder.menu_builder)(app);
    if (!made) return std::unexpected(made.error());
    menu = *made;
  } else if (builder.default_menu) {
    auto made = default_menu(app);
    if (!made) return std::unexpected(made.error());
    menu = *made;
  }

  // The built-in page services and the page-command bridge.
  running->content = std::make_unique<WebContent>(app, builder.dispatcher);

  // The windows, before the plug-ins: the single-instance guard may look for them from a worker
  // thread as soon as it listens.
  set_default_icon(ctx);
  auto setup = running->content->webview_setup([] { request_exit(0); });
  setup.console_to_stdout = builder.console_to_stdout;
  app->windows = std::make_shared<GtkWindowManager>(running->content->web_context(), menu, std::move(setup));

  // The shell plug-ins, in install order; the single-instance guard may end the process here.
  app->plugins = std::move(builder.plugins);
  for (const auto& plugin : app->plugins) {
    auto result = plugin->initialise(app);
    if (!result) return std::unexpected("plug-in \"" + std::string(plugin->name()) + "\": " + result.error());
  }

  running->setup_hook = std::move(builder.setup_hook);

  g_idle_add_full(G_PRIORITY_HIGH, launch, nullptr, nullptr);
  gtk_main();
  finish(running->exit_status);
}

}  // namespace shell
