#include "shell/plugins/single_instance/single_instance.hpp"

#include "shell/core/lifetime/fatal.hpp"
#include "shell/core/lifetime/task_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

constexpr uid_t nobody = 65534;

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
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::chrono::milliseconds linger{0};

  shell::SecondInstanceCallback callback() {
    return [this](const shell::AppHandle&, std::vector<std::string> args, std::string cwd) {
      int now = ++running;
      int most = most_running.load();
      while (now > most && !most_running.compare_exchange_weak(most, now)) {}
      std::this_thread::sleep_for(linger);
      --running;
      std::lock_guard lock(mutex);
      launches.push_back({std::move(args), std::move(cwd), shell::on_task_thread()});
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return launches.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return launches.size();
  }
};

std::pair<dev_t, ino_t> file_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("si_test_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    app = std::make_shared<shell::App>();
    app->identifier = "org.example-test.app";
    socket = (folder / "org_example_test_app_si.sock").string();
  }
  void TearDown() override { fs::remove_all(folder); }

  shell::SingleInstanceOptions options(std::vector<std::string> args = {}, int* exit_status = nullptr,
                                      std::chrono::milliseconds wait = 5s) {
    shell::SingleInstanceOptions o;
    o.socket_folder = folder.string();
    o.args = std::move(args);
    o.cwd = "/some/folder";
    o.exit_process = [exit_status](int status) {
      if (exit_status) *exit_status = status;
    };
    o.hand_over_wait = wait;
    return o;
  }

  // A later start in this process: returns the exit status it asked for, or -1; `listened`
  // tells whether it claimed the socket instead.
  int later_start(std::vector<std::string> args, bool* listened = nullptr, std::chrono::milliseconds wait = 5s) {
    int status = -1;
    shell::SingleInstancePlugin later([](auto&&...) {}, options(std::move(args), &status, wait));
    EXPECT_TRUE(later.initialise(app));
    if (listened) *listened = later.listening();
    return status;
  }

  // A proper hand-over after connections that must have been dropped: calls come in arrival
  // order, so once this one is delivered the earlier ones have been dealt with.
  void expect_only_delivery(std::vector<std::string> args) {
    EXPECT_EQ(later_start(args), 0);
    ASSERT_TRUE(recorder.wait_for(1));
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.launches[0].args, args);
  }

  // A later start beside a first instance that does not confirm: it runs as an instance of its
  // own, unprotected, says so in one line, and leaves the first instance's socket as it was.
  // The wait is short, since nothing here confirms however long it lasts.
  void expect_unprotected_start() {
    const auto before = file_id(socket);
    testing::internal::CaptureStderr();
    bool listened = true;
    EXPECT_EQ(later_start({"x"}, &listened, 1s), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::MatchesRegex("[^\n]*without single-instance protection[^\n]*\n"));
    EXPECT_FALSE(listened);
    EXPECT_EQ(file_id(socket), before);
  }

  // A socket file at the socket's path that nobody listens on.
  void make_dead_socket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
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
  path.copy(address.sun_path, path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A first instance that holds the lock next to the socket but does not do its part.
enum class Peer {
  locked_only,       // has not bound its socket yet
  bound_only,        // bound, not listening yet
  never_accepts,     // listening, never accepting
  accepts_and_closes,
  reads_and_stays_silent,
  answers_wrongly,   // reads the hand-over and answers something other than the confirmation
};

struct FakeFirst {
  int lock = -1;
  int listener = -1;
  int connection = -1;
  std::string path;
  std::thread server;

  FakeFirst(const std::string& socket_path, Peer peer) : path(socket_path) {
    lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    if (peer == Peer::locked_only) return;
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (peer == Peer::bound_only) return;
    EXPECT_EQ(::listen(listener, 8), 0);
    if (peer == Peer::never_accepts) return;
    server = std::thread([this, peer] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      if (peer == Peer::accepts_and_closes) {
        ::close(fd);
        return;
      }
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {}
      if (peer == Peer::answers_wrongly) (void)!::send(fd, "ok", 2, MSG_NOSIGNAL);
      connection = fd;
    });
  }
  ~FakeFirst() {
    if (listener >= 0) ::shutdown(listener, SHUT_RDWR);  // wakes a pending accept
    if (server.joinable()) server.join();
    for (int fd : {connection, listener}) if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    ::unlink((path + ".lock").c_str());
    ::close(lock);
  }
};

void send_and_close(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(SingleInstanceName, DotsAndDashesBecomeUnderscores) {
  EXPECT_EQ(shell::single_instance_socket_name("com.example-app.dovrin"), "com_example_app_dovrin_si.sock");
  EXPECT_EQ(shell::single_instance_socket_name("plain"), "plain_si.sock");
}

TEST(SingleInstanceMessage, RoundTripsAndRefusesMalformedMessages) {
  const std::vector<std::string> args = {"/usr/bin/app", "", "two words", "\xff\xfe"};
  auto decoded = shell::decode_hand_over(shell::encode_hand_over(args, "/home/ann"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, args);
  EXPECT_EQ(decoded->cwd, "/home/ann");

  const std::string good = shell::encode_hand_over({"a"}, "/");
  for (std::string_view bad : {std::string_view(""), std::string_view("hello\0", 6),
                               std::string_view(good).substr(0, good.size() - 1),
                               std::string_view(good).substr(0, 24)}) {
    EXPECT_FALSE(shell::decode_hand_over(bad)) << bad;
  }
}

TEST_F(SingleInstance, LaterProcessesHandOverAndEndWithStatusZero) {
  recorder.linger = 30ms;
  shell::SingleInstanceOptions real_exit;
  real_exit.socket_folder = folder.string();
  shell::SingleInstancePlugin first(recorder.callback(), real_exit);
  ASSERT_TRUE(first.initialise(app));
  ASSERT_TRUE(first.listening());
  ASSERT_TRUE(fs::is_socket(socket));
  EXPECT_EQ(fs::status(socket).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Three starts at once: one call each, never two at a time, on worker threads.
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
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
  EXPECT_EQ(recorder.most_running.load(), 1);

  first.on_exit();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// A running instance that does not take the hand-over must not swallow the start.
TEST_F(SingleInstance, AnUnconfirmedHandOverStartsAnOrdinaryInstanceWithAWarning) {
  for (Peer peer : {Peer::accepts_and_closes, Peer::never_accepts, Peer::reads_and_stays_silent,
                    Peer::answers_wrongly}) {
    SCOPED_TRACE(static_cast<int>(peer));
    FakeFirst first(socket, peer);
    expect_unprotected_start();
  }
}

// A first instance that holds the lock but has not bound or not yet listened is alive: a later
// start must neither take its socket for stale nor claim the name itself.
TEST_F(SingleInstance, ALaterStartLeavesTheNameToAFirstInstanceNotListeningYet) {
  for (Peer peer : {Peer::locked_only, Peer::bound_only}) {
    SCOPED_TRACE(static_cast<int>(peer));
    FakeFirst first(socket, peer);
    expect_unprotected_start();
    if (peer == Peer::bound_only) {
      ASSERT_EQ(::listen(first.listener, 8), 0);
      const int fd = connect_to(socket);
      EXPECT_GE(fd, 0) << "the first instance's socket was replaced";
      if (fd >= 0) ::close(fd);
    }
  }
}

// A restart gives up the name before the old process has ended: the new process becomes the
// first instance, and the old one's later exit work leaves the new one's files alone.
TEST_F(SingleInstance, ReleaseLetsANewInstanceTakeOverWhileTheOldOneStillRuns) {
  shell::SingleInstancePlugin old(recorder.callback(), options());
  ASSERT_TRUE(old.initialise(app));
  old.release();
  EXPECT_FALSE(old.listening());
  EXPECT_FALSE(exists(socket));
  EXPECT_FALSE(exists(socket + ".lock"));

  shell::SingleInstancePlugin next(recorder.callback(), options());
  ASSERT_TRUE(next.initialise(app));
  EXPECT_TRUE(next.listening());
  old.release();
  old.on_exit();
  EXPECT_TRUE(fs::is_socket(socket));
  EXPECT_TRUE(exists(socket + ".lock"));
  expect_only_delivery({"to the new one"});
}

// Starts at the same moment with no instance running: one becomes the first instance, and every
// other one hands over to it, also while it is between taking the lock and listening.
TEST_F(SingleInstance, SimultaneousStartsLeaveOneInstance) {
  constexpr int starts = 8;
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < starts; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(hold[0], STDIN_FILENO);
      ::close(hold[1]);
      ::execl(SI_SECOND_START, SI_SECOND_START, folder.c_str(), "org.example-test.app", nullptr);
      ::_exit(102);
    }
    children.push_back(pid);
  }
  ::close(hold[0]);
  // Those that handed over end on their own; the first instance stays until its input closes.
  std::vector<int> statuses;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (statuses.size() < starts - 1 && std::chrono::steady_clock::now() < limit) {
    for (pid_t& pid : children) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        pid = 0;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  ::close(hold[1]);
  for (pid_t pid : children) {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  std::sort(statuses.begin(), statuses.end());
  std::vector<int> expected(starts - 1, 0);
  expected.push_back(3);
  EXPECT_EQ(statuses, expected);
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
  EXPECT_EQ(later_start({"one"}), 0);
  // Once the task has ended, nothing answers on the socket any more.
  bool refused = false;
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
  EXPECT_EQ(later_start({"two"}, &listened), -1);
  EXPECT_TRUE(listened);
  EXPECT_EQ(calls, 1);
}

TEST_F(SingleInstance, ExitRemovesTheSocketAndTheNextStartIsFirst) {
  {
    shell::SingleInstancePlugin first(recorder.callback(), options());
    ASSERT_TRUE(first.initialise(app));
    EXPECT_TRUE(exists(socket + ".lock"));
    first.on_exit();
    EXPECT_FALSE(exists(socket));
    EXPECT_FALSE(exists(socket + ".lock"));
  }
  bool listened = false;
  EXPECT_EQ(later_start({}, &listened), -1);
  EXPECT_TRUE(listened);
}

class ForeignUser : public SingleInstance {
 protected:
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

TEST_F(ForeignUser, ASocketOrLockFileOfAnotherUserIsKeptAndTheStartRunsUnprotected) {
  const std::string lock = socket + ".lock";
  for (const std::string& path : {socket, lock}) {
    SCOPED_TRACE(path);
    if (path == socket) make_dead_socket();
    else std::ofstream(lock) << "";
    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
    EXPECT_EQ(later_start({}), -1);
    shell::SingleInstancePlugin guard(recorder.callback(), options());
    ASSERT_TRUE(guard.initialise(app));
    EXPECT_FALSE(guard.listening());
    guard.on_exit();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    if (path == lock) {
      EXPECT_FALSE(exists(socket));
    }
    fs::remove(path);
  }
}

// Another user's process holds the lock and listens; the later start must not hand over to it,
// whether the socket file shows the other user or was given to this one.
TEST_F(ForeignUser, NoHandOverToAnotherUsersInstance) {
  for (bool chowned_to_us : {false, true}) {
    fs::remove(socket);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const int lock = ::open((socket + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::flock(lock, LOCK_EX | LOCK_NB) != 0) ::_exit(99);
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      socket.copy(address.sun_path, socket.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) ::_exit(101);
      ::chmod(socket.c_str(), 0666);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(lock);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    if (chowned_to_us) {
      ASSERT_EQ(::chown(socket.c_str(), 0, 0), 0);
    }

    EXPECT_EQ(later_start({"x"}), -1) << chowned_to_us;
    shell::SingleInstancePlugin guard(recorder.callback(), options());
    ASSERT_TRUE(guard.initialise(app));
    EXPECT_FALSE(guard.listening());
    EXPECT_TRUE(fs::is_socket(socket));
    EXPECT_EQ(recorder.count(), 0u);

    (void)!::write(done[1], &c, 1);
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  }
}

}  // namespace
