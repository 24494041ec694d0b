#include "shell/core/runtime/relaunch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string status_line(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return "missing";
}

TEST(Relaunch, OwnArgumentsAreThisProcesssArguments) {
  const auto args = shell::own_arguments();
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, ::testing::internal::GetArgvs());
}

// A new instance must not inherit what this one holds (the listening socket and its lock, store
// files), nor its ignored SIGPIPE and blocked signals.
TEST(Relaunch, TheNewProgramGetsOnlyTheStandardStreamsAndPlainSignals) {
  const auto dir = std::filesystem::temp_directory_path() / ("relaunch_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);  // not close-on-exec
  ASSERT_GE(held, 3);
  auto* old_pipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // The status is copied by the shell's own builtins: a child that read it could catch the shell
  // with its signals blocked for a moment while it starts that child.
  const std::string script =
      "while IFS= read -r l; do echo \"$l\"; done < /proc/$$/status > status.txt; ls /proc/$$/fd > fds.txt; true";
  const std::string sh = "/bin/sh";
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);  // the new program starts in the working folder
  auto pid = shell::start_program(sh, {"sh", "-c", script});
  std::filesystem::current_path(old_cwd);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old_pipe);
  ::close(held);
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(status, 0);

  const std::string proc_status = read_file(dir / "status.txt");
  EXPECT_EQ(status_line(proc_status, "SigBlk"), "\t0000000000000000");
  const unsigned long ignored = std::stoul(status_line(proc_status, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u);
  // (The shell keeps a descriptor of its own, 10.)
  const std::string fds = read_file(dir / "fds.txt");
  EXPECT_TRUE(fds.starts_with("0\n1\n")) << fds;
  EXPECT_EQ(fds.find("\n" + std::to_string(held) + "\n"), std::string::npos) << fds;
  std::filesystem::remove_all(dir);
}

// The new instance is started by the executable's path so that it carries its name; when that
// path no longer leads to the running file, by the link, which still does.
TEST(Relaunch, TheExecutablesPathWhileItLeadsToTheRunningFileElseTheLink) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("relaunch_exe_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto program = dir / "napper";
  fs::copy_file("/bin/sleep", program);
  auto pid = shell::start_program(program, {"napper", "600"});
  ASSERT_TRUE(pid) << pid.error();
  const std::string link = "/proc/" + std::to_string(*pid) + "/exe";

  EXPECT_EQ(shell::executable_path(link), program.string());
  // Replaced: the link now shows "<path> (deleted)", which does not exist...
  fs::copy_file("/bin/true", dir / "other");
  fs::rename(dir / "other", program);
  EXPECT_EQ(shell::executable_path(link), link);
  // ... or is some other file.
  fs::copy_file("/bin/true", dir / "napper (deleted)");
  EXPECT_EQ(shell::executable_path(link), link);

  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  fs::remove_all(dir);
}

TEST(Relaunch, AProgramThatCannotStartIsAFailureWithTheReason) {
  auto pid = shell::start_program("/nonexistent/program", {"program"});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), "cannot start /nonexistent/program: No such file or directory");
}

}  // namespace
