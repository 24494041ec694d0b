#include "src/lib.hpp"

#include "context/context.hpp"
#include "shell/base/try.hpp"
#include "shell/core/lifetime/fatal.hpp"
#include "shell/core/lifetime/task_runner.hpp"
#include "shell/core/runtime/shell.hpp"
#include "shell/services/builtin_services.hpp"
#include "shell/services/installed_services.hpp"
#include "shell/plugins/single_instance/single_instance.hpp"
#include "shell/services/store/store.hpp"
#include "src/command/cmds.hpp"
#include "src/utils/init.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace brenvolt_lib {

namespace {

// The options of this start; set once by run_with before anything reads them.
const StartOptions* start = nullptr;

[[noreturn]] void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void fatal_on_main(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  exit_process(101);
}

struct ContextThread {
  std::function<shell::GeneratedContext(shell::EmbeddedAssetTable)> build;
  shell::EmbeddedAssetTable assets;
  std::optional<shell::GeneratedContext> result;
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextThread*>(arg);
  pthread_setname_np(pthread_self(), std::string(context::creation_thread_name).c_str());
  try {
    job->result.emplace(job->build(std::move(job->assets)));
  } catch (const shell::FatalStop&) {
    // The builder has written its own report; the thread ends without a context.
  }
  return nullptr;
}

// Makes the generated application context on a thread of its own with 8 MiB of stack, and
// waits for it.
shell::GeneratedContext make_context_on_its_thread() {
  ContextThread job{start->build_context, start->make_assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) fatal_on_main(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  err = pthread_join(thread, nullptr);
  if (err != 0) fatal_on_main(std::string("failed to join the context-creation thread: ") + std::strerror(err));
  if (!job.result) {
    std::fputs("error: the generated application context failed during its creation\n", stderr);
    exit_process(101);
  }
  return std::move(*job.result);
}

}  // namespace

std::expected<shell::MenuBarRef, std::string> build_app_menu(const shell::AppHandle& app) {
  // The six standard edit items, with the platform's titles, in one "Edit" submenu, alone in the
  // menu bar.
  auto edit = SHELL_TRY(shell::standard_edit_submenu(app, "Edit"));
  return shell::make_menu_bar(app, {std::move(edit)});
}

std::expected<void, std::string> setup_hook(const shell::AppHandle& app) {
  // A fatal stop inside is not caught here: inside the launch notification it aborts.
  shell::run_to_completion(start->setup(app));
  return {};
}

void on_second_instance(const shell::AppHandle& app, std::vector<std::string>, std::string) {
  utils::init::show_window(app);
}

bool command_dispatcher(shell::PageCall&& call) {
  namespace cmds = command::cmds;
  const std::string& name = call.command;
  // A success resolves the call with its text or number, a failure text rejects it.
  if (name == "open_url") {
    shell::start_detached_task(cmds::open_url(std::move(call)));
  } else if (name == "find_port") {
    shell::answer_page_call(call, cmds::find_port());
  } else if (name == "run_command") {
    // A short command's steps follow one another on one thread: no wake-up of another between them.
    shell::start_io_task(cmds::run_command(std::move(call)));
  } else if (name == "get_exe_dir") {
    shell::answer_page_call(call, cmds::get_exe_dir());
  } else if (name == "get_env_var") {
    auto key = shell::take_call_argument(call, "get_env_var", "name");
    shell::answer_page_call(call, key ? shell::CommandResult(cmds::get_env_var(*key)) : std::unexpected(key.error()));
  } else if (name == "download_file") {
    shell::start_detached_task(cmds::download_file(std::move(call)));
  } else {
    return false;
  }
  return true;
}

StartOptions product_start_options() {
  StartOptions o;
  o.build_context = [](shell::EmbeddedAssetTable assets) { return context::build_context(std::move(assets)); };
  o.make_assets = [] { return shell::EmbeddedAssetTable{}; };
  o.menu_builder = build_app_menu;
  o.setup = [](shell::AppHandle app) { return utils::init::resolve_setup(std::move(app)); };
  return o;
}

void run_with(StartOptions options) {
  static StartOptions held;
  held = std::move(options);
  start = &held;
  try {
    auto builder = shell::create_shell_builder();
    builder = shell::set_menu_builder(std::move(builder), start->menu_builder);
    builder = shell::set_builtin_services(std::move(builder), shell::make_builtin_services());
    builder = shell::install_plugin(std::move(builder), shell::make_dialog_service());
    builder = shell::install_plugin(std::move(builder), std::make_shared<shell::StorePlugin>());
    builder = shell::install_plugin(std::move(builder), std::make_shared<shell::SingleInstancePlugin>(on_second_instance));
    builder = shell::install_plugin(std::move(builder), shell::make_process_service());
    builder = shell::install_plugin(std::move(builder), shell::make_fs_service());
    builder = shell::install_plugin(std::move(builder), shell::make_os_service());
    builder = shell::install_plugin(std::move(builder), shell::make_http_service());
    builder = shell::set_command_dispatcher(std::move(builder), command_dispatcher);
    builder = shell::set_setup_hook(std::move(builder), setup_hook);
    builder.console_to_stdout = start->console_to_stdout;
    builder.claim_download_file = command::cmds::claim_download_file;

    auto context = make_context_on_its_thread();
    auto result = shell::enter_event_loop(std::move(builder), std::move(context));
    fatal_on_main("error while running the application: " + (result ? std::string("the event loop ended") : result.error()));
  } catch (const shell::FatalStop& stop) {
    fatal_on_main(stop.message);
  }
}

void run() { run_with(product_start_options()); }

}  // namespace brenvolt_lib
