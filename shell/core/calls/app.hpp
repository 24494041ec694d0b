#pragma once
// The running application as the window shell's parts see it. An AppHandle is cheap to copy and
// reaches the windows, the plug-ins (the key-value store among them), the built-in page services,
// the resource table, the standard folders and the event broadcaster.

#include "shell/core/bytes/bulk.hpp"
#include "shell/core/lifetime/resources.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class EventBroadcaster;
class WindowManager;
class Plugin;
class TrayHost;
class MenuEvents;
struct GeneratedContext;

struct App {
  // The configuration record's identifier: names the application data folder and the
  // single-instance guard's channel.
  std::string identifier;
  // The generated application context; null only in tests that run parts of the shell alone.
  const GeneratedContext* context = nullptr;
  std::shared_ptr<EventBroadcaster> events;
  // Null where no windowing backend runs (headless tests).
  std::shared_ptr<WindowManager> windows;
  // What shows tray icons; null where none can be shown.
  std::shared_ptr<TrayHost> trays;
  // The items chosen in the menus that pages build, and their changes: made when first asked for,
  // on the main thread, by `menu_events(App&)` (shell/core/platform/menu_events.hpp).
  std::shared_ptr<MenuEvents> menus;
  // The shell plug-ins in install order.
  std::vector<std::shared_ptr<Plugin>> plugins;
  // The window shell's built-in page services ("app", "event", "window", ...).
  std::vector<std::shared_ptr<Plugin>> builtin_services;
  // What pages hold by resource id, and which documents own it.
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  // The tickets of the bulk channel, which documents own as they own resources.
  std::shared_ptr<TicketTable> tickets = std::make_shared<TicketTable>();
  // Set by the event loop; from any thread. Ends the application after its exit work with an
  // exit status, or ends it and starts it anew.
  std::function<void(int status)> request_exit;
  std::function<void()> request_restart;
  // Set by the application, any thread: creates the file where a download that the web engine
  // starts by itself (a link with a download attribute, an attachment) goes, given the name that
  // the engine suggests; answers its path. None: the engine's own choice.
  std::function<std::expected<std::string, std::string>(std::string_view name)> claim_download_file;

  Plugin* find_plugin(std::string_view name) const;
  // The page service that answers "plugin:<name>|...": a built-in one, else a plug-in.
  Plugin* find_service(std::string_view name) const;
  template <class P>
  P* plugin(std::string_view name) const {
    return dynamic_cast<P*>(find_plugin(name));
  }
};

using AppHandle = std::shared_ptr<App>;

// How long the exit waits for resources that are still closing.
inline constexpr std::chrono::seconds exit_closing_bound{5};

// The exit work, on the main thread once the event loop has ended: every document lets go of
// what it holds; the closings that this starts, and those under way, are waited for until they
// end or `closing_bound` has passed; then each plug-in's exit runs, in install order (the
// key-value store saves every open store there: a save under way is waited for, however long it
// takes). A fatal stop in a plug-in's exit is reported and the others still run.
void run_exit_work(App& app, std::chrono::steady_clock::duration closing_bound = exit_closing_bound);

}  // namespace shell
