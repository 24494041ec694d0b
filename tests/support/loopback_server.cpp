#include "tests/support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace dovrin_test {

std::string HttpRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "<none>" : it->second;
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes writing to a closed peer fail with an error instead of raising SIGPIPE,
    // which would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      // An interrupted call sent nothing and is retried; any other error counts as the peer being
      // gone.
      if (errno == EINTR) continue;
      return false;
    }
    // send may accept only part of the bytes; for example, with 10 bytes left and 6 accepted, 4
    // stay in the view for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string response_head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  // The reason phrase is always "Status" whatever the code: response_head(404, {{"Content-Length",
  // "0"}}) gives "HTTP/1.1 404 Status\r\nContent-Length: 0\r\n\r\n".
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

LoopbackServer::LoopbackServer(Handler handler, bool keep_alive) : handler_(std::move(handler)), keep_alive_(keep_alive) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed port lets the kernel pick a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error("bind or listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, once listen_fd_ and port_ are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Shutting down the listening socket makes the blocked accept4 fail, so accept_loop returns. The
  // join comes before close so the descriptor is not closed while it is still in use.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Once the acceptor has been joined, no thread can be added, so the list taken here is
    // complete. The joins happen outside the lock because serving threads take the same mutex to
    // record requests and to close.
    threads.swap(connections_);
    // A client that keeps its connection open (a connection cache) must not keep the server.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads) t.join();
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other error, including the one caused by the destructor's shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mutex_);
    const int number = ++accepted_;
    open_fds_.push_back(fd);
    // The descriptor enters open_fds_ before its thread exists, so the destructor can always reach
    // it.
    connections_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

namespace {

// Reads until `data` holds `n` bytes; false when the peer closed first.
bool fill(int fd, std::string& data, std::size_t n) {
  char buf[65536];
  while (data.size() < n) {
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    // A return of 0 (orderly close) and a negative return (error) are both treated as the peer
    // being gone.
    if (got <= 0) return false;
    data.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

// The position of `what` in `data` from `from`, reading more until it is there.
std::size_t find_reading(int fd, std::string& data, std::string_view what, std::size_t from) {
  char buf[65536];
  std::size_t at;
  while ((at = data.find(what, from)) == std::string::npos) {
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return std::string::npos;
    data.append(buf, static_cast<std::size_t>(got));
  }
  return at;
}

// Reads one request from the front of `data` (reading more as needed) and removes it; false
// when the peer closed before a whole one came.
bool read_request(int fd, std::string& data, HttpRequest& req) {
  const std::size_t end = find_reading(fd, data, "\r\n\r\n", 0);
  if (end == std::string::npos) return false;
  std::string_view head(data.data(), end);
  auto line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  // The method runs up to the first space and the target lies between the first and last spaces,
  // so "GET /a b HTTP/1.1" gives the target "/a b".
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!head.empty()) {
    auto e = head.find("\r\n");
    std::string_view line = head.substr(0, e);
    head = e == std::string_view::npos ? std::string_view() : head.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // Names are lower-cased so that lookups such as "content-length" match any case the client
    // sent; a repeated header keeps its last value.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers[name] = std::string(value);
  }
  // Drops the head and its 4-byte blank line, so the body starts at index 0.
  data.erase(0, end + 4);
  // When both headers are present, Content-Length wins over chunked framing; with neither, the
  // body stays empty.
  if (auto length = req.headers.find("content-length"); length != req.headers.end()) {
    const std::size_t n = std::stoull(length->second);
    if (!fill(fd, data, n)) return false;
    req.body = data.substr(0, n);
    data.erase(0, n);
  } else if (req.header("transfer-encoding") == "chunked") {
    for (;;) {
      const std::size_t line = find_reading(fd, data, "\r\n", 0);
      if (line == std::string::npos) return false;
      // Chunk sizes are hexadecimal, so "1a" is 26; stoull stops at the first non-hex character.
      const std::size_t size = std::stoull(data.substr(0, line), nullptr, 16);
      // Each chunk needs its size line, a CRLF, the data and a closing CRLF before it can be
      // taken.
      if (!fill(fd, data, line + 2 + size + 2)) return false;
      req.body.append(data, line + 2, size);
      data.erase(0, line + 2 + size + 2);
      if (size == 0) break;
    }
  }
  return true;
}

}  // namespace

void LoopbackServer::close_connection(int fd) {
  {
    std::lock_guard lock(mutex_);
    // The descriptor is removed before close so the destructor never shuts down a number that
    // close may hand back for reuse.
    std::erase(open_fds_, fd);
  }
  ::close(fd);
}

void LoopbackServer::serve(int fd, int connection) {
  // The buffer outlives each request, so bytes of a following request that arrived with the
  // previous one are kept.
  std::string data;
  char buf[4096];
  for (;;) {
    HttpRequest req;
    req.connection = connection;
    if (!read_request(fd, data, req)) {
      close_connection(fd);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before the handler runs, so requests() already shows it while the
      // handler is still blocked.
      requests_.push_back(req);
    }
    Connection conn(fd);
    handler_(req, conn);
    if (!keep_alive_) break;
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes away.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close_connection(fd);
}

}  // namespace dovrin_test
