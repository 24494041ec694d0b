#include "shell/plugins/single_instance/single_instance.hpp"

#include "shell/core/lifetime/fatal.hpp"
#include "shell/core/runtime/relaunch.hpp"
#include "shell/core/lifetime/task_runner.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace shell {
namespace {

constexpr std::string_view magic{"shell-single-instance/1\0", 24};
// Arguments and environment together may not pass a few MiB on Linux.
constexpr std::size_t max_message = 8u << 20;
// A peer that connects and then sends nothing must not hold up later starts for long.
constexpr auto read_time_limit = std::chrono::seconds(5);
// The running instance's answer to a message it took.
constexpr char confirmation = '\x06';
// How often a later start looks again for a first instance that holds the lock but does not
// listen yet.
constexpr auto retry_pause = std::chrono::milliseconds(10);

using Protocol = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

std::string own_working_folder() {
  std::string buf(4096, '\0');
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

bool fill_address(sockaddr_un& address, const std::string& path) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  return true;
}

bool peer_is_own_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::geteuid();
}

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Waits until `fd` is ready for `events` or the deadline has passed.
bool wait_until_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

enum class Outcome {
  confirmed,
  absent,       // no socket, or nobody listening on it yet
  unconfirmed,  // someone is there but did not confirm in time
  refused,      // not ours to hand over to
};

// Tries to hand the message to a running instance by the deadline.
Outcome hand_over(const std::string& path, const std::string& message, Clock::time_point deadline) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Outcome::absent : Outcome::refused;
  if (st.st_uid != ::geteuid()) return Outcome::refused;
  if (!S_ISSOCK(st.st_mode)) return Outcome::absent;

  sockaddr_un address;
  if (!fill_address(address, path)) return Outcome::refused;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return Outcome::refused;
  // A connect waits while the listener's backlog is full; bound that wait by the deadline.
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return Outcome::unconfirmed;
  const timeval limit{.tv_sec = static_cast<time_t>(left / 1'000'000), .tv_usec = static_cast<suseconds_t>(left % 1'000'000)};
  ::setsockopt(fd.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT || errno == EINTR) return Outcome::absent;
    if (errno == EAGAIN || errno == ETIMEDOUT) return Outcome::unconfirmed;
    return Outcome::refused;
  }
  // The file may have been swapped since lstat: the listening process must be ours as well.
  if (!peer_is_own_user(fd.fd)) return Outcome::refused;
  if (::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) | O_NONBLOCK) != 0) return Outcome::refused;

  std::string_view rest = message;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_until_ready(fd.fd, POLLOUT, deadline)) continue;
    return Outcome::unconfirmed;
  }
  if (::shutdown(fd.fd, SHUT_WR) != 0) return Outcome::unconfirmed;
  for (;;) {
    char answer = 0;
    const ssize_t n = ::recv(fd.fd, &answer, 1, 0);
    if (n == 1) return answer == confirmation ? Outcome::confirmed : Outcome::unconfirmed;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_until_ready(fd.fd, POLLIN, deadline)) continue;
    return Outcome::unconfirmed;
  }
}

enum class LockState { taken, held, refused };

// Takes the lock next to the socket without waiting. Only a regular file of the own user counts.
LockState take_lock(const std::string& path, int& lock_fd, FileId& id) {
  for (;;) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.fd < 0) return LockState::refused;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return LockState::refused;
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? LockState::held : LockState::refused;
    }
    // An instance that ends removes the lock file before it lets go of it: a lock on a file that
    // is no longer at the path proves nothing, so take the one that is there now.
    if (file_id(path) != FileId{st.st_dev, st.st_ino}) continue;
    id = {st.st_dev, st.st_ino};
    lock_fd = fd.release();
    return LockState::taken;
  }
}

// What a first instance holds: the lock for its whole life, and the socket file it made.
struct Claim {
  std::mutex mutex;
  std::string socket_path;
  std::string lock_path;
  int lock_fd = -1;
  FileId lock_id;
  std::optional<FileId> socket_id;

  bool held() {
    std::lock_guard guard(mutex);
    return lock_fd >= 0;
  }

  // Only the files this instance made: another instance may have claimed the names since.
  void release() {
    std::lock_guard guard(mutex);
    if (lock_fd < 0) return;
    if (socket_id && file_id(socket_path) == socket_id) ::unlink(socket_path.c_str());
    if (file_id(lock_path) == lock_id) ::unlink(lock_path.c_str());
    ::close(std::exchange(lock_fd, -1));
  }
};

}  // namespace

std::string single_instance_socket_name(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return name + "_si.sock";
}

std::string encode_hand_over(const std::vector<std::string>& args, std::string_view cwd) {
  std::string message(magic);
  message.append(cwd).push_back('\0');
  for (const auto& arg : args) message.append(arg).push_back('\0');
  return message;
}

std::optional<HandOver> decode_hand_over(std::string_view message) {
  if (!message.starts_with(magic)) return std::nullopt;
  message.remove_prefix(magic.size());
  if (message.empty() || message.back() != '\0') return std::nullopt;
  HandOver result;
  bool first = true;
  while (!message.empty()) {
    const std::size_t end = message.find('\0');
    if (first) result.cwd = message.substr(0, end);
    else result.args.emplace_back(message.substr(0, end));
    first = false;
    message.remove_prefix(end + 1);
  }
  return result;
}

struct SingleInstancePlugin::Listener : std::enable_shared_from_this<Listener> {
  // On the I/O thread: listening from launch on starts none of the task pool's threads.
  asio::strand<TaskExecutor> strand{io_pool().get_executor()};
  Protocol::acceptor acceptor{strand};
  std::weak_ptr<App> app;
  SecondInstanceCallback callback;
  std::shared_ptr<Claim> claim;

  asio::awaitable<std::optional<std::string>> read_message(Protocol::socket& socket) {
    std::string message;
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      message.append(buf, n);
      if (message.size() > max_message) co_return std::nullopt;
      if (ec == asio::error::eof) co_return message;
      if (ec) co_return std::nullopt;
    }
  }

  asio::awaitable<void> serve() {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (!acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: try again a little later rather than spin.
        asio::steady_timer pause(strand, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        continue;
      }
      if (!peer_is_own_user(socket.native_handle())) continue;

      asio::steady_timer limit(strand, read_time_limit);
      auto read = co_await (read_message(socket) || limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
      if (read.index() != 0) continue;
      auto message = std::get<0>(std::move(read));
      if (!message) continue;
      auto hand_over = decode_hand_over(*message);
      auto owner = app.lock();
      if (!hand_over || !owner) continue;
      // The later start ends once it has this; what the callback then does is not its concern.
      auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(&confirmation, 1),
                                                               asio::experimental::as_tuple(asio::use_awaitable));
      if (write_error) continue;
      try {
        callback(owner, std::move(hand_over->args), std::move(hand_over->cwd));
      } catch (const FatalStop& stop) {
        // A fatal stop ends this task: later starts are no longer taken. Give up the socket and
        // the lock too, so that they run as instances of their own instead of handing over to a
        // socket that nobody serves.
        std::fprintf(stderr, "%s\n", stop.message.c_str());
        asio::error_code ignored;
        acceptor.close(ignored);
        claim->release();
        co_return;
      }
    }
  }

  void stop() {
    asio::post(strand, [self = shared_from_this()] {
      asio::error_code ignored;
      self->acceptor.close(ignored);
    });
    claim->release();
  }
};

SingleInstancePlugin::SingleInstancePlugin(SecondInstanceCallback on_second_instance, SingleInstanceOptions options)
    : on_second_instance_(std::move(on_second_instance)), options_(std::move(options)) {
  if (!options_.exit_process)
    options_.exit_process = [](int status) {
      std::fflush(nullptr);
      std::_Exit(status);
    };
}

SingleInstancePlugin::~SingleInstancePlugin() { release(); }

bool SingleInstancePlugin::listening() const { return listener_ && listener_->claim->held(); }

std::expected<void, std::string> SingleInstancePlugin::initialise(const AppHandle& app) {
  socket_path_ = options_.socket_folder;
  if (socket_path_.empty() || socket_path_.back() != '/') socket_path_ += '/';
  socket_path_ += single_instance_socket_name(app->identifier);
  const auto args = options_.args ? *options_.args : own_arguments().value_or(std::vector<std::string>{});
  const std::string message = encode_hand_over(args, options_.cwd ? *options_.cwd : own_working_folder());
  sockaddr_un address;
  if (!fill_address(address, socket_path_)) return {};

  auto claim = std::make_shared<Claim>();
  claim->socket_path = socket_path_;
  claim->lock_path = socket_path_ + ".lock";
  const auto deadline = Clock::now() + options_.hand_over_wait;
  // A holder of the lock that did not confirm may have just ended: look at the lock once more
  // before running unprotected.
  bool last_look = false;
  for (;;) {
    const LockState lock = take_lock(claim->lock_path, claim->lock_fd, claim->lock_id);
    if (lock == LockState::refused) return {};
    if (lock == LockState::taken) break;
    if (last_look) {
      std::fprintf(stderr,
                   "single-instance: the running instance did not confirm the hand-over; starting without "
                   "single-instance protection\n");
      return {};
    }
    switch (hand_over(socket_path_, message, deadline)) {
      case Outcome::confirmed:
        options_.exit_process(0);
        return {};  // reached only where the exit is replaced
      case Outcome::refused: return {};
      case Outcome::unconfirmed: last_look = true; break;
      case Outcome::absent:
        // The holder of the lock has not begun to listen yet.
        if (Clock::now() >= deadline) last_look = true;
        else std::this_thread::sleep_for(retry_pause);
        break;
    }
  }

  // This instance holds the lock, so whatever of its own user is at the socket path is left over
  // from an instance that has gone.
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0) {
    if (st.st_uid != ::geteuid()) {
      claim->release();
      return {};
    }
    ::unlink(socket_path_.c_str());
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0 || ::bind(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    claim->release();
    return {};
  }
  claim->socket_id = file_id(socket_path_);
  if (!claim->socket_id || ::chmod(socket_path_.c_str(), 0600) != 0 || ::listen(fd.fd, SOMAXCONN) != 0) {
    claim->release();
    return {};
  }
  auto listener = std::make_shared<Listener>();
  listener->app = app;
  listener->callback = on_second_instance_;
  listener->claim = claim;
  asio::error_code ec;
  listener->acceptor.assign(Protocol(), fd.fd, ec);
  if (ec) {
    claim->release();
    return {};
  }
  fd.release();
  listener_ = listener;
  asio::co_spawn(listener->strand, listener->serve(), [listener](std::exception_ptr e) { report_task_failure(e); });
  return {};
}

void SingleInstancePlugin::on_exit() { release(); }

void SingleInstancePlugin::release() {
  if (listener_) listener_->stop();
}

}  // namespace shell
