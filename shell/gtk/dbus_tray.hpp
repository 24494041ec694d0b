#pragma once
// Tray icons on Linux desktops: each icon is a StatusNotifierItem on the session bus, with its
// menu exported over the dbusmenu interface, and registered with the panel's
// StatusNotifierWatcher by its object path. All icons share one connection, each at paths of its
// own. Every bus call is asynchronous, on the main thread.

#include "shell/core/platform/tray.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace shell {

// `bus_address`: the bus to use; empty: the session bus. `watcher_wait`: how long the watcher
// may take to accept an icon before `add` reports that none answers.
std::shared_ptr<TrayHost> make_dbus_tray_host(std::string bus_address = {},
                                              std::chrono::milliseconds watcher_wait = std::chrono::seconds(5));

}  // namespace shell
