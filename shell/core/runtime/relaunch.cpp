#include "shell/core/runtime/relaunch.hpp"

#include "shell/base/try.hpp"
#include "shell/core/runtime/descriptor_limit.hpp"

#include <fcntl.h>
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

std::expected<std::vector<std::string>, std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::unexpected("cannot read this process's arguments: " + std::string(std::strerror(errno)));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, pos, end - pos);
    pos = end + 1;
  }
  if (args.empty()) return std::unexpected(std::string("this process has no argument zero"));
  return args;
}

std::expected<pid_t, std::string> start_program(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // No signal blocked, SIGPIPE back at its default (an ignored signal stays ignored across exec),
  // and the descriptor limit this instance started with, which the next raises in turn. The
  // listening socket, store files and the display connection belong to this instance.
  auto started = spawn_child(executable.c_str(), argv.data(), ChildStreams{.close_others = true}, /*search_path=*/false);
  if (!started) return std::unexpected("cannot start " + executable + ": " + std::strerror(started.error()));
  return *started;
}

std::string executable_path(const std::string& exe_link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(exe_link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return exe_link;
  target.resize(static_cast<std::size_t>(n));
  // Stat of the link reaches the running file even when it is gone; the path must reach the same.
  struct stat running {}, at_path {};
  if (::stat(exe_link.c_str(), &running) != 0 || ::stat(target.c_str(), &at_path) != 0) return exe_link;
  if (running.st_dev != at_path.st_dev || running.st_ino != at_path.st_ino) return exe_link;
  return target;
}

std::expected<pid_t, std::string> start_new_instance() {
  auto args = SHELL_TRY(own_arguments());
  return start_program(executable_path(), args);
}

}  // namespace shell
