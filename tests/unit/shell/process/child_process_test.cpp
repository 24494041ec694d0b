#include "shell/process/child_process.hpp"

#include "tests/support/fake_default_handler.hpp"
#include "shell/core/runtime/descriptor_limit.hpp"
#include "shell/core/lifetime/task_runner.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

namespace {

std::expected<shell::ChildOutput, std::string> sh(const std::string& command, shell::ChildOptions options = {}) {
  return shell::run_to_completion(shell::run_child_process("sh", {"-c", command}, options));
}

// The application ignores SIGPIPE; so do these tests, to see that children get it back.
const bool sigpipe_ignored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

TEST(RunChildProcess, CapturesBothStreamsAndTheRawStatus) {
  auto r = sh("printf 'out\\n'; printf 'err' >&2; exit 3");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(WIFEXITED(r->wait_status));
  EXPECT_EQ(WEXITSTATUS(r->wait_status), 3);
  EXPECT_EQ(r->stdout_bytes, "out\n");
  EXPECT_EQ(r->stderr_bytes, "err");

  auto ok = sh("");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->wait_status, 0);
  EXPECT_EQ(ok->stdout_bytes, "");
}

TEST(RunChildProcess, LargeOutputsOnBothStreamsNeverStallTheChild) {
  // Far more than a pipe holds, interleaved on both streams.
  auto r = sh("i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero; head -c 50000 /dev/zero >&2; i=$((i+1)); done");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->wait_status, 0);
  EXPECT_EQ(r->stdout_bytes.size(), 4000000u);
  EXPECT_EQ(r->stderr_bytes.size(), 2000000u);
  EXPECT_FALSE(r->stdout_overflowed);
}

TEST(RunChildProcess, ShellKilledByASignal) {
  auto r = sh("echo before >&2; kill -9 $$");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(WIFSIGNALED(r->wait_status));
  EXPECT_EQ(WTERMSIG(r->wait_status), SIGKILL);
  EXPECT_EQ(r->stderr_bytes, "before\n");
  EXPECT_EQ(shell::exit_status_text(r->wait_status), "signal: 9 (SIGKILL)");
}

TEST(RunChildProcess, ChildrenGetTheDescriptorLimitTheApplicationStartedWith) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 256) GTEST_SKIP() << "a hard limit too low to raise from";
  // Started with the usual low soft limit, the application raises it; its children do not
  // inherit the raise.
  limit.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  auto before = shell::raise_descriptor_limit();
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->soft, 256u);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  auto r = sh("ulimit -Sn; ulimit -Hn");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, "256\n" + std::to_string(limit.rlim_max) + "\n");
}

TEST(RunChildProcess, StartFailures) {
  auto nul = sh(std::string("echo a\0b", 8));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "nul byte found in provided data");

  auto missing = shell::run_to_completion(shell::run_child_process("no-such-program-here", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(RunChildProcess, BrokenPipeEndsTheChildAsByDefault) {
  // With SIGPIPE ignored, `yes` would complain of EPIPE on standard error instead of dying quietly.
  auto r = sh("yes | head -c 10");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, "y\ny\ny\ny\ny\n");
  EXPECT_EQ(r->stderr_bytes, "");
}

// A plain coroutine function: its parameter lives in the coroutine frame, where a lambda's
// closure object would be gone before the task resumes.
asio::awaitable<void> run_self_killing_shell(std::promise<std::expected<shell::ChildOutput, std::string>>* result) {
  std::vector<std::string> args{"-c", "kill -TERM $$; echo survived"};
  result->set_value(co_await shell::run_child_process("sh", std::move(args)));
}

TEST(RunChildProcess, ChildStartedFromTheTaskRunnerHasNoSignalBlocked) {
  // The runner's threads block every signal; a shell that inherited that would survive SIGTERM.
  std::promise<std::expected<shell::ChildOutput, std::string>> done;
  shell::start_detached_task(run_self_killing_shell(&done));
  auto r = done.get_future().get();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(WIFSIGNALED(r->wait_status));
  EXPECT_EQ(WTERMSIG(r->wait_status), SIGTERM);
  EXPECT_EQ(r->stdout_bytes, "");
}

TEST(RunChildProcess, AnswerWaitsForTheExitAndForEveryWriterOfTheStreams) {
  // Streams closed early: the answer still waits for the exit.
  auto closed = sh("exec >&- 2>&-; sleep 0.2; exit 4");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(WEXITSTATUS(closed->wait_status), 4);

  // A background writer holds the streams open after the shell has exited.
  auto background = sh("(sleep 0.2; echo late) & echo early");
  ASSERT_TRUE(background) << background.error();
  EXPECT_EQ(background->stdout_bytes, "early\nlate\n");

  // The shell has exited with one stream ended; a background writer holds the other.
  auto one_held = sh("(sleep 0.2; echo late >&2) >/dev/null & echo early");
  ASSERT_TRUE(one_held) << one_held.error();
  EXPECT_EQ(one_held->wait_status, 0);
  EXPECT_EQ(one_held->stdout_bytes, "early\n");
  EXPECT_EQ(one_held->stderr_bytes, "late\n");

  // With its output sent elsewhere, the background process is not waited for.
  auto detached = sh("(sleep 5) >/dev/null 2>&1 & echo quick");
  ASSERT_TRUE(detached) << detached.error();
  EXPECT_EQ(detached->stdout_bytes, "quick\n");
}

TEST(RunChildProcess, OutputBeyondTheLimitIsReadAndDropped) {
  shell::ChildOptions options;
  options.capture_limit = 1000;
  auto r = sh("head -c 300000 /dev/zero; echo done >&2", options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->wait_status, 0);  // the child ran to its end
  EXPECT_EQ(r->stdout_bytes.size(), 1000u);
  EXPECT_TRUE(r->stdout_overflowed);
  EXPECT_EQ(r->stderr_bytes, "done\n");
  EXPECT_FALSE(r->stderr_overflowed);
}

TEST(RunChildProcess, WaitingHoldsNoThread) {
  using namespace asio::experimental::awaitable_operators;
  // The slow child ends only once the fast one's answer has come (at the latest after 30 s),
  // which cannot happen while waiting for the slow one holds the only thread.
  const std::string flag = (std::filesystem::temp_directory_path() /
                            ("waiting_holds_no_thread_" + std::to_string(::getpid()))).string();
  std::filesystem::remove(flag);
  std::vector<std::string> finished;
  auto one = [&](std::string command) -> asio::awaitable<void> {
    std::vector<std::string> args{"-c", command};
    auto r = co_await shell::run_child_process("sh", std::move(args));
    finished.push_back(r ? r->stdout_bytes : r.error());
    std::ofstream{flag};
  };
  const std::string slow = "i=0; while [ ! -e '" + flag + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; echo slow";
  shell::run_to_completion([&]() -> asio::awaitable<void> { co_await (one(slow) && one("echo fast")); }());
  std::filesystem::remove(flag);
  EXPECT_THAT(finished, ::testing::ElementsAre("fast\n", "slow\n"));
}

class Launcher : public ::testing::Test {
 protected:
  dovrin_test::FakeDefaultHandler handler;
  std::expected<void, std::string> launch(std::string address) {
    return shell::run_to_completion(shell::launch_with_default_handler(std::move(address)));
  }
};

TEST_F(Launcher, HandsTheAddressOverUnchangedWithStreamsOnTheNullDevice) {
  for (std::string address : {"https://example.com/a b?c", "-n", ""}) {
    ASSERT_TRUE(launch(address)) << address;
    EXPECT_EQ(handler.log(), "1\n" + address + "\n/dev/null\n/dev/null\n/dev/null\n");
  }
}

TEST_F(Launcher, FailureTexts) {
  handler.exit_with(4);
  auto r = launch("https://example.com/\"q\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(Launcher "xdg-open" "https://example.com/\"q\"" failed with exit status: 4)");

  auto nul = launch(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "nul byte found in provided data");

  ::setenv("PATH", "/nonexistent", 1);
  auto missing = launch("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(DefaultHandler, ProgramForEachSystem) {
  EXPECT_EQ(shell::default_handler_program(shell::HostSystem::macos), "/usr/bin/open");
  EXPECT_EQ(shell::default_handler_program(shell::HostSystem::linux_desktop), "xdg-open");
  EXPECT_EQ(shell::this_host_system(), shell::HostSystem::linux_desktop);
  EXPECT_EQ(shell::exit_status_text(0), "exit status: 0");
  EXPECT_EQ(shell::exit_status_text(7 << 8), "exit status: 7");
}

}  // namespace
