#include "shell/plugins/single_instance/single_instance.hpp"

#include "shell/core/fatal.hpp"
#include "shell/core/task_runner.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace shell {
namespace {

constexpr std::string_view magic{"shell-single-instance/1\0", 24};
// Arguments and environment together may not pass a few MiB on Linux.
constexpr std::size_t max_message = 8u << 20;
// A peer that connects and then sends nothing must not hold up later starts for long.
constexpr auto read_time_limit = std::chrono::seconds(5);

using Protocol = asio::local::stream_protocol;

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return args;
}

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

enum class Outcome { delivered, nobody, stale, refused };

// Tries to hand the message to a running instance.
Outcome hand_over(const std::string& path, const std::string& message) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Outcome::nobody : Outcome::refused;
  if (st.st_uid != ::geteuid()) return Outcome::refused;
  if (!S_ISSOCK(st.st_mode)) return Outcome::stale;

  sockaddr_un address;
  if (!fill_address(address, path)) return Outcome::refused;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Outcome::refused;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ECONNREFUSED) return Outcome::stale;
    if (errno == ENOENT) return Outcome::nobody;
    return Outcome::refused;
  }
  // The file may have been swapped since lstat: the listening process must be ours as well.
  if (!peer_is_own_user(fd)) return Outcome::refused;
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string_view rest = message;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Outcome::refused;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::shutdown(fd, SHUT_WR) == 0 ? Outcome::delivered : Outcome::refused;
}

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
  asio::strand<TaskExecutor> strand{task_executor()};
  Protocol::acceptor acceptor{strand};
  std::weak_ptr<App> app;
  SecondInstanceCallback callback;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  bool stopped = false;  // main thread only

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
      try {
        callback(owner, std::move(hand_over->args), std::move(hand_over->cwd));
      } catch (const FatalStop& stop) {
        // A fatal stop ends this task: later starts are no longer taken. Close the socket too, so
        // that they find nobody listening and run as instances of their own instead of handing
        // over to a socket that nobody serves.
        std::fprintf(stderr, "%s\n", stop.message.c_str());
        asio::error_code ignored;
        acceptor.close(ignored);
        co_return;
      }
    }
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    asio::post(strand, [self = shared_from_this()] {
      asio::error_code ignored;
      self->acceptor.close(ignored);
    });
    // Only the socket file this instance made: another instance may have claimed the name since.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) ::unlink(path.c_str());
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

SingleInstancePlugin::~SingleInstancePlugin() {
  if (listener_) listener_->stop();
}

bool SingleInstancePlugin::listening() const { return listener_ != nullptr; }

std::expected<void, std::string> SingleInstancePlugin::initialise(const AppHandle& app) {
  socket_path_ = options_.socket_folder;
  if (socket_path_.empty() || socket_path_.back() != '/') socket_path_ += '/';
  socket_path_ += single_instance_socket_name(app->identifier);
  const std::string message = encode_hand_over(options_.args ? *options_.args : own_arguments(),
                                               options_.cwd ? *options_.cwd : own_working_folder());
  sockaddr_un address;
  if (!fill_address(address, socket_path_)) return {};

  // Two first starts at the same moment race for the name; the loser hands over to the winner.
  for (int attempt = 0; attempt < 3; ++attempt) {
    switch (hand_over(socket_path_, message)) {
      case Outcome::delivered:
        options_.exit_process(0);
        return {};  // reached only where the exit is replaced
      case Outcome::refused: return {};
      case Outcome::stale: ::unlink(socket_path_.c_str()); break;
      case Outcome::nobody: break;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EADDRINUSE) continue;
      return {};
    }
    struct stat st {};
    if (::chmod(socket_path_.c_str(), 0600) != 0 || ::lstat(socket_path_.c_str(), &st) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      ::unlink(socket_path_.c_str());
      return {};
    }
    auto listener = std::make_shared<Listener>();
    listener->app = app;
    listener->callback = on_second_instance_;
    listener->path = socket_path_;
    listener->device = st.st_dev;
    listener->inode = st.st_ino;
    asio::error_code ec;
    listener->acceptor.assign(Protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      ::unlink(socket_path_.c_str());
      return {};
    }
    listener_ = listener;
    asio::co_spawn(listener->strand, listener->serve(), [listener](std::exception_ptr e) { report_task_failure(e); });
    return {};
  }
  return {};
}

void SingleInstancePlugin::on_exit() {
  if (listener_) listener_->stop();
}

}  // namespace shell
