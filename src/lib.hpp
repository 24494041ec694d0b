#pragma once
// The application's start-up: the shell builder set-up, the context-creation thread and the
// hand-over to the window shell, with the callbacks that the shell calls back.

#include "shell/records/generated_context.hpp"
#include "shell/core/calls/page_call.hpp"
#include "shell/core/platform/menu.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace brenvolt_lib {

// Starts the application and runs it until it quits; never returns.
[[noreturn]] void run();

std::expected<shell::MenuBarRef, std::string> build_app_menu(const shell::AppHandle& app);
std::expected<void, std::string> setup_hook(const shell::AppHandle& app);
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);
// The command dispatcher: true when it took the page call (answered, or handed to a task).
bool command_dispatcher(shell::PageCall&& call);

// What a start is made of. `run` uses the product's values; test builds replace some.
struct StartOptions {
  std::function<shell::GeneratedContext(shell::EmbeddedAssetTable)> build_context;
  std::function<shell::EmbeddedAssetTable()> make_assets;
  std::function<std::expected<shell::MenuBarRef, std::string>(const shell::AppHandle&)> menu_builder;
  std::function<asio::awaitable<void>(shell::AppHandle)> setup;
  // Test builds: page console lines go to standard output.
  bool console_to_stdout = false;
};
StartOptions product_start_options();
[[noreturn]] void run_with(StartOptions options);

}  // namespace brenvolt_lib
