/*
 * Starts a fresh copy of the running program: own_arguments reads this process's argument list
 * from /proc/self/cmdline, executable_path turns an exe link into a path that still reaches the
 * running file, and start_program launches it with posix_spawn. start_new_instance runs those
 * three steps in that order and hands back the new pid or a message. The child starts with no
 * signal blocked, SIGPIPE at its default, and only descriptors 0 to 2 inherited.
 */
#include "shell/core/relaunch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace shell {

// The text holds each argument followed by a NUL, so "a\0b\0" gives "a" and "b": after the last
// one pos equals the size and the loop ends, and no empty argument is added at the end. An empty
// argument in the middle ("a\0\0b\0") is kept as "".
std::expected<std::vector<std::string>, std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::unexpected("cannot read this process's arguments: " + std::string(std::strerror(errno)));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\0', pos);
    // A last argument with no trailing NUL is still taken whole.
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, pos, end - pos);
    pos = end + 1;
  }
  // An empty cmdline text leaves args empty, which is refused here.
  if (args.empty()) return std::unexpected(std::string("this process has no argument zero"));
  return args;
}

std::expected<pid_t, std::string> start_program(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until posix_spawn has
  // returned.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, ignored;
  sigemptyset(&none);
  // The child's mask is set to empty whatever the calling thread blocks; this and the default set
  // below only take effect through the flags set on the next lines.
  posix_spawnattr_setsigmask(&attr, &none);
  // An ignored signal stays ignored across exec unless set back; the application ignores SIGPIPE.
  sigemptyset(&ignored);
  sigaddset(&ignored, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &ignored);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The listening socket, store files and the display connection belong to this instance.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, which is why rc itself goes to
  // strerror below.
  const int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  // Both objects are destroyed before rc is checked, so neither is leaked when the spawn fails.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("cannot start " + executable + ": " + std::strerror(rc));
  return pid;
}

std::string executable_path(const std::string& exe_link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(exe_link.c_str(), target.data(), target.size());
  // readlink does not add a NUL; a result that fills the whole buffer may be cut short, so it is
  // refused like a failed read.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return exe_link;
  target.resize(static_cast<std::size_t>(n));
  // Stat of the link reaches the running file even when it is gone; the path must reach the same.
  struct stat running {}, at_path {};
  if (::stat(exe_link.c_str(), &running) != 0 || ::stat(target.c_str(), &at_path) != 0) return exe_link;
  // Only the same device and inode count as the same file.
  if (running.st_dev != at_path.st_dev || running.st_ino != at_path.st_ino) return exe_link;
  return target;
}

std::expected<pid_t, std::string> start_new_instance() {
  auto args = own_arguments();
  if (!args) return std::unexpected(args.error());
  return start_program(executable_path(), *args);
}

}  // namespace shell
