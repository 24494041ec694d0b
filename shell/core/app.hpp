#pragma once
// The running application as the window shell's parts see it. An AppHandle is cheap to copy and
// reaches the windows, the plug-ins (the key-value store among them), the standard folders and
// the event broadcaster.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class EventBroadcaster;
class WindowManager;
class Plugin;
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
  // The shell plug-ins in install order.
  std::vector<std::shared_ptr<Plugin>> plugins;

  Plugin* find_plugin(std::string_view name) const;
  template <class P>
  P* plugin(std::string_view name) const {
    return dynamic_cast<P*>(find_plugin(name));
  }
};

using AppHandle = std::shared_ptr<App>;

}  // namespace shell
