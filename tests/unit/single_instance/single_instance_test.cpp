/*
 * Tests the single-instance plugin. The first start listens on a Unix socket in a folder, named
 * from the app identifier, and hands each later start's arguments and working directory to a
 * callback. A later start finds the socket, sends an encoded hand-over and asks exit_process for
 * status 0. One that finds no listener takes the socket itself or runs without protection. Later
 * starts run either in this process, through a second plugin whose exit_process only records the
 * status, or as child processes running SI_SECOND_START. Recorder collects what the callback
 * receives under a mutex, and the tests wait on it before checking order, threads, overlap and who
 * may hand over.
 */
#include "shell/plugins/single_instance/single_instance.hpp"

#include "shell/core/fatal.hpp"
#include "shell/core/task_runner.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The user and group id that as_nobody and the ForeignUser tests switch to.
constexpr uid_t nobody = 65534;

// One callback call: the arguments and working directory it was given, and whether it ran on a
// task thread.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  bool on_task_thread = false;
};

// Records what the running instance's callback receives.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Launch> launches;
  // running counts callbacks in progress, and most_running keeps the highest count seen. linger
  // keeps each call open long enough that overlapping calls would raise the peak above 1.
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::chrono::milliseconds linger{0};

  shell::SecondInstanceCallback callback() {
    return [this](const shell::AppHandle&, std::vector<std::string> args, std::string cwd) {
      int now = ++running;
      int most = most_running.load();
      // On failure compare_exchange_weak reloads most, so the loop ends once the stored peak is at
      // least now.
      while (now > most && !most_running.compare_exchange_weak(most, now)) {}
      std::this_thread::sleep_for(linger);
      --running;
      std::lock_guard lock(mutex);
      // Recorded under the lock and announced, so wait_for wakes and sees the new count.
      launches.push_back({std::move(args), std::move(cwd), shell::on_task_thread()});
      changed.notify_all();
    };
  }
  // True once at least n calls are recorded; false if limit passes first.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return launches.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return launches.size();
  }
};

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per process id, so test processes running at once do not share a socket.
    folder = fs::temp_directory_path() / ("si_test_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    app = std::make_shared<shell::App>();
    app->identifier = "org.example-test.app";
    // The name single_instance_socket_name gives for the identifier, with dots and dashes turned
    // into underscores.
    socket = (folder / "org_example_test_app_si.sock").string();
  }
  void TearDown() override { fs::remove_all(folder); }

  // exit_process stores the status instead of ending the process; it does nothing when no
  // exit_status pointer is given. The cwd is fixed, and CallsComeInArrivalOrder checks it.
  shell::SingleInstanceOptions options(std::vector<std::string> args = {}, int* exit_status = nullptr) {
    shell::SingleInstanceOptions o;
    o.socket_folder = folder.string();
    o.args = std::move(args);
    o.cwd = "/some/folder";
    o.exit_process = [exit_status](int status) {
      if (exit_status) *exit_status = status;
    };
    return o;
  }

  // A later start in this process: returns the exit status it asked for, or -1; `listened`
  // tells whether it claimed the socket instead.
  int later_start(std::vector<std::string> args, bool* listened = nullptr) {
    // Stays -1 unless the plugin asked to exit, which happens only when it handed over.
    int status = -1;
    shell::SingleInstancePlugin later([](auto&&...) {}, options(std::move(args), &status));
    EXPECT_TRUE(later.initialise(app));
    if (listened) *listened = later.listening();
    return status;
  }

  // A proper hand-over after connections that must have been dropped: calls come in arrival
  // order, so once this one is delivered the earlier ones have been dealt with.
  void expect_only_delivery(std::vector<std::string> args) {
    // The next call after the dropped connections, by arrival order. If exactly one call is
    // recorded and it is this one, the earlier connections were dropped, not delivered.
    EXPECT_EQ(later_start(args), 0);
    ASSERT_TRUE(recorder.wait_for(1));
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.launches[0].args, args);
  }

  // A socket file at the socket's path that nobody listens on.
  void make_dead_socket() {
    // Binding creates the socket file. Closing without listen leaves a file on which every connect
    // is refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    // The address is zeroed first, so the copied path is followed by zeros.
    address.sun_family = AF_UNIX;
    socket.copy(address.sun_path, socket.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }

  fs::path folder;
  std::string socket;
  shell::AppHandle app;
  Recorder recorder;
};

// Runs `body` in a child process as the user nobody; returns its exit status.
template <class F>
int as_nobody(F body) {
  // The group is dropped before the user, since a process that is no longer root cannot change its
  // group. Exit status 100 marks a failed switch, and -1 means the child did not exit normally.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed, so the copied path is followed by zeros.
  path.copy(address.sun_path, path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_and_close(int fd, std::string_view bytes) {
  // MSG_NOSIGNAL turns a closed peer into a failed send, not a SIGPIPE that would end the test
  // process.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(SingleInstanceName, DotsAndDashesBecomeUnderscores) {
  EXPECT_EQ(shell::single_instance_socket_name("com.example-app.dovrin"), "com_example_app_dovrin_si.sock");
  EXPECT_EQ(shell::single_instance_socket_name("plain"), "plain_si.sock");
}

TEST(SingleInstanceMessage, RoundTripsAndRefusesMalformedMessages) {
  // Empty, spaced and non-UTF-8 arguments must survive the round trip byte for byte.
  const std::vector<std::string> args = {"/usr/bin/app", "", "two words", "\xff\xfe"};
  auto decoded = shell::decode_hand_over(shell::encode_hand_over(args, "/home/ann"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, args);
  EXPECT_EQ(decoded->cwd, "/home/ann");

  const std::string good = shell::encode_hand_over({"a"}, "/");
  // Refused: an empty message, text with a NUL, a good message one byte short, and its first 24
  // bytes.
  for (std::string_view bad : {std::string_view(""), std::string_view("hello\0", 6),
                               std::string_view(good).substr(0, good.size() - 1),
                               std::string_view(good).substr(0, 24)}) {
    EXPECT_FALSE(shell::decode_hand_over(bad)) << bad;
  }
}

TEST_F(SingleInstance, LaterProcessesHandOverAndEndWithStatusZero) {
  recorder.linger = 30ms;
  // The default options keep a real exit_process. The first instance listens, so it never calls
  // it.
  shell::SingleInstanceOptions real_exit;
  real_exit.socket_folder = folder.string();
  shell::SingleInstancePlugin first(recorder.callback(), real_exit);
  ASSERT_TRUE(first.initialise(app));
  ASSERT_TRUE(first.listening());
  ASSERT_TRUE(fs::is_socket(socket));
  // Only the owner may read or write the socket.
  EXPECT_EQ(fs::status(socket).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Three starts at once: one call each, never two at a time, on worker threads.
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Each child starts in the folder, so the folder is the cwd the first instance must receive.
      // The children run at the same time, and each must exit with status 0 after handing over.
      if (::chdir(folder.c_str()) != 0) ::_exit(101);
      std::string n = "--launch=" + std::to_string(i);
      ::execl(SI_SECOND_START, SI_SECOND_START, folder.c_str(), "org.example-test.app", n.c_str(), nullptr);
      ::_exit(102);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_TRUE(recorder.wait_for(3));
  std::set<std::string> seen;
  for (const auto& launch : recorder.launches) {
    ASSERT_EQ(launch.args.size(), 4u);
    EXPECT_EQ(launch.args[0], SI_SECOND_START);
    EXPECT_EQ(launch.args[1], folder.string());
    seen.insert(launch.args[3]);
    EXPECT_EQ(launch.cwd, folder.string());
    EXPECT_TRUE(launch.on_task_thread);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"--launch=0", "--launch=1", "--launch=2"}));
  // A peak of 1 shows the three calls ran one after another, even though each lingered 30 ms.
  EXPECT_EQ(recorder.most_running.load(), 1);

  first.on_exit();
  // symlink_status reports the path itself, so this is false only once nothing is left there at
  // all.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST_F(SingleInstance, CallsComeInArrivalOrder) {
  shell::SingleInstancePlugin first(recorder.callback(), options());
  ASSERT_TRUE(first.initialise(app));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(later_start({"start", std::to_string(i)}), 0);
  ASSERT_TRUE(recorder.wait_for(5));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(recorder.launches[i].args, (std::vector<std::string>{"start", std::to_string(i)}));
    EXPECT_EQ(recorder.launches[i].cwd, "/some/folder");
  }
}

TEST_F(SingleInstance, StaleFilesOfTheOwnUserAreReplaced) {
  // Each round leaves a stale file of a different kind: first a dead socket, then a plain file.
  // The recorder is shared across rounds, so the second round waits for a second call. on_exit
  // clears the path before the next round.
  for (bool socket_file : {true, false}) {
    if (socket_file) make_dead_socket();
    else std::ofstream(socket) << "left over";
    shell::SingleInstancePlugin first(recorder.callback(), options());
    ASSERT_TRUE(first.initialise(app));
    EXPECT_TRUE(first.listening());
    EXPECT_EQ(later_start({"again"}), 0);
    ASSERT_TRUE(recorder.wait_for(socket_file ? 1 : 2));
    first.on_exit();
  }
}

TEST_F(SingleInstance, MalformedMessagesAreDropped) {
  shell::SingleInstancePlugin first(recorder.callback(), options());
  ASSERT_TRUE(first.initialise(app));
  const std::string good = shell::encode_hand_over({"x"}, "/");
  for (std::string_view bad : {std::string_view("garbage"), std::string_view(),
                               std::string_view(good).substr(0, good.size() - 1)}) {
    int fd = connect_to(socket);
    ASSERT_GE(fd, 0);
    send_and_close(fd, bad);
  }
  expect_only_delivery({"after"});
}

// A fatal stop in the callback ends the listening: later starts must not hand over into a socket
// that nobody serves any more, but find nobody there and run as instances of their own.
TEST_F(SingleInstance, AFatalStopInTheCallbackStopsTakingLaterStarts) {
  std::atomic<int> calls{0};
  shell::SingleInstancePlugin first(
      [&](const shell::AppHandle&, std::vector<std::string>, std::string) {
        ++calls;
        shell::fatal_stop("Sorry, can't focus window: the event loop no longer takes messages");
      },
      options());
  ASSERT_TRUE(first.initialise(app));
  testing::internal::CaptureStderr();
  // The first hand-over still exits with 0; the callback's fatal stop then ends the listening
  // task.
  EXPECT_EQ(later_start({"one"}), 0);
  // Once the task has ended, nothing answers on the socket any more.
  bool refused = false;
  // Polls for up to 3000 × 10 ms until a connect is refused.
  for (int i = 0; i < 3000 && !refused; ++i) {
    const int fd = connect_to(socket);
    refused = fd < 0;
    if (fd >= 0) ::close(fd);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Sorry, can't focus window: the event loop no longer takes messages\n");
  EXPECT_EQ(calls, 1);

  bool listened = false;
  // With nothing listening, the second start claims the socket itself, so it never asks to exit,
  // and the dead callback gets no second call.
  EXPECT_EQ(later_start({"two"}, &listened), -1);
  EXPECT_TRUE(listened);
  EXPECT_EQ(calls, 1);
}

TEST_F(SingleInstance, ExitRemovesTheSocketAndTheNextStartIsFirst) {
  {
    shell::SingleInstancePlugin first(recorder.callback(), options());
    ASSERT_TRUE(first.initialise(app));
    first.on_exit();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  }
  bool listened = false;
  EXPECT_EQ(later_start({}, &listened), -1);
  EXPECT_TRUE(listened);
}

class ForeignUser : public SingleInstance {
 protected:
  // Every user may write the folder, and the sticky bit stops any of them from removing another
  // user's files in it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    SingleInstance::SetUp();
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
  }
};

TEST_F(ForeignUser, HandOverFromAnotherUserIsRefused) {
  shell::SingleInstancePlugin first(recorder.callback(), options());
  ASSERT_TRUE(first.initialise(app));
  fs::permissions(socket, fs::perms::all);  // let the file's mode pass: the peer check must refuse
  const std::string message = shell::encode_hand_over({"intruder"}, "/");
  // The child running as nobody must be able to connect and send, returning 0, for the check below
  // to mean anything. The plugin must then drop its message, so only the later "own" hand-over is
  // delivered.
  EXPECT_EQ(as_nobody([&] {
              int fd = connect_to(socket);
              if (fd < 0) return 1;
              ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
              ::close(fd);
              return 0;
            }),
            0);
  expect_only_delivery({"own"});
}

TEST_F(ForeignUser, ASocketFileOfAnotherUserIsKeptAndTheStartRunsUnprotected) {
  make_dead_socket();
  ASSERT_EQ(::chown(socket.c_str(), nobody, nobody), 0);
  // The later start neither hands over nor removes the other user's file, so it never asks to
  // exit.
  EXPECT_EQ(later_start({}), -1);
  shell::SingleInstancePlugin guard(recorder.callback(), options());
  ASSERT_TRUE(guard.initialise(app));
  EXPECT_FALSE(guard.listening());
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
  guard.on_exit();
  // on_exit leaves the other user's file in place.
  EXPECT_EQ(::lstat(socket.c_str(), &st), 0);
}

// Another user's instance listens; the later start must not hand over to it, whether the file
// shows the other user or was given to this one.
TEST_F(ForeignUser, NoHandOverToAnotherUsersInstance) {
  for (bool chowned_to_us : {false, true}) {
    fs::remove(socket);
    // ready tells the test that the child listens; done holds the child until the test is finished
    // with it.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      socket.copy(address.sun_path, socket.size());
      // The child listens as nobody and lets everyone connect, so only the ownership and peer
      // checks can stop the hand-over.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) ::_exit(101);
      ::chmod(socket.c_str(), 0666);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    if (chowned_to_us) {
      // In this round the file is given to root, while the listening peer is still nobody.
      ASSERT_EQ(::chown(socket.c_str(), 0, 0), 0);
    }

    // No hand-over and no claim of the path, whoever the file's owner; the other user's socket
    // stays in place.
    EXPECT_EQ(later_start({"x"}), -1) << chowned_to_us;
    shell::SingleInstancePlugin guard(recorder.callback(), options());
    ASSERT_TRUE(guard.initialise(app));
    EXPECT_FALSE(guard.listening());
    EXPECT_TRUE(fs::is_socket(socket));

    (void)!::write(done[1], &c, 1);
    ::waitpid(pid, nullptr, 0);
    // Both pipes are closed so each round starts with fresh descriptors.
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  }
}

}  // namespace
