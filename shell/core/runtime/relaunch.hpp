#pragma once
// Starting the application anew, for a restart: the same executable with the same arguments, in
// the same working folder and environment, its standard streams shared with this process.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The arguments that this process was started with, argument zero first.
std::expected<std::vector<std::string>, std::string> own_arguments();

// Starts `executable` with `args` (argument zero first): no signal blocked and SIGPIPE at its
// default in the new process, no descriptor but the standard streams inherited. Nobody waits
// for it. Returns its process id, or the system's reason.
std::expected<pid_t, std::string> start_program(const std::string& executable, const std::vector<std::string>& args);

// The path by which to start the executable that `exe_link` (a /proc/<pid>/exe link) shows: the
// file's own path, so that the new process carries the executable's name (started through the
// link, it would be called "exe"); the link itself when that path no longer leads to the running
// file (it was deleted, or another file took its place), since the link always does.
std::string executable_path(const std::string& exe_link = "/proc/self/exe");

// This executable, by executable_path(), with own_arguments().
std::expected<pid_t, std::string> start_new_instance();

}  // namespace shell
