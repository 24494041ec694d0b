#pragma once
// A shell plug-in: initialised in install order while the application is built; a page service
// among them answers the page calls "plugin:<name>|<command>" that passed the permission gate.

#include "shell/core/calls/app.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace shell {

struct PageCall;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;

  // Called once, on the main thread, in install order. An error ends the building of the
  // application.
  virtual std::expected<void, std::string> initialise(const AppHandle&) { return {}; }

  // A page call of this service's command `command` (the part after "|"), on the main thread.
  // Returns false, without answering, when the service has no such command.
  virtual bool handle_command(std::string_view /*command*/, PageCall&& /*call*/) { return false; }
  // Whether the command takes the bytes of its call as they come (shell/core/bytes/byte_upload.hpp),
  // so that it starts before the page has sent them all.
  virtual bool takes_bytes_as_they_come(std::string_view /*command*/) const { return false; }

  // Called once on the main thread when the application exits, in install order.
  virtual void on_exit() {}
};

}  // namespace shell
