#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: a thread per connection, one
// request per connection, and a handler that writes the raw response bytes itself, so that a
// test can send exactly the framing it needs (sizes, chunks, trailers, a break mid-body).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dovrin_test {

// Holds back what a server's handlers send until the test opens it (at the latest when the gate
// goes, or after a minute).
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    changed.notify_all();
  }
  void wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return opened; });
  }
  ~Gate() { open(); }
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // by Content-Length or chunked framing
  int connection = 0;                          // which accepted connection it came on, from 1

  // The value of a header, or "<none>".
  std::string header(const std::string& name) const;
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // Sends all of `bytes`; false once the peer is gone.
  bool send(std::string_view bytes);

 private:
  int fd_;
};

// A response head with its status line and headers, and the blank line that ends it.
std::string response_head(int status, const std::vector<std::pair<std::string, std::string>>& headers = {});

class LoopbackServer {
 public:
  using Handler = std::function<void(const HttpRequest&, Connection&)>;

  // With `keep_alive`, a connection serves requests until the client closes it (the handler
  // then frames every response); otherwise one request, and the server closes the connection.
  explicit LoopbackServer(Handler handler, bool keep_alive = false);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  // Every request received so far, in order.
  std::vector<HttpRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd, int connection);
  void close_connection(int fd);

  Handler handler_;
  bool keep_alive_ = false;
  int accepted_ = 0;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;  // connections not yet closed, ended when the server goes
  std::vector<HttpRequest> requests_;
};

}  // namespace dovrin_test
