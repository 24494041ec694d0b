#include "shell/net/http_agent.hpp"
#include "shell/net/web_client.hpp"

#include "tests/support/loopback_server.hpp"
#include "shell/core/task_runner.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

using dovrin_test::Connection;
using dovrin_test::Gate;
using dovrin_test::HttpRequest;
using dovrin_test::LoopbackServer;
using dovrin_test::response_head;
using namespace std::chrono_literals;

namespace {

struct Fetched {
  int status = 0;
  std::string url;
  std::optional<std::uint64_t> length;
  std::string body;
  std::vector<std::size_t> chunk_sizes;
  std::optional<std::string> body_error;
};

// Fetches `url` through a fresh client; the error is the display text of a failed request.
asio::awaitable<std::expected<Fetched, std::string>> fetch(std::string url) {
  auto client = shell::new_web_client();
  if (!client) co_return std::unexpected(client.error());
  auto response = co_await shell::send_get_request(*client, url);
  if (!response) co_return std::unexpected(response.error().display());
  Fetched f;
  f.status = response->status();
  f.url = response->url();
  f.length = shell::body_length(*response);
  shell::BodyStream body(std::move(*response));
  for (;;) {
    auto chunk = co_await shell::next_body_chunk(body);
    if (!chunk) {
      f.body_error = chunk.error().display();
      break;
    }
    if (!*chunk) break;
    f.body.append(**chunk);
    f.chunk_sizes.push_back((*chunk)->size());
  }
  co_return f;
}

std::expected<Fetched, std::string> fetch_now(std::string url) { return shell::run_to_completion(fetch(std::move(url))); }

// This process's descriptors of TCP connections to `port` on 127.0.0.1.
std::vector<int> connections_to(std::uint16_t port) {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

std::string pattern_body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// One server with the routes the tests need.
class HttpClientTest : public ::testing::Test {
 protected:
  static inline const std::string big = pattern_body(6 * 1024 * 1024 + 123);

  // Holds back the body of "/slow" until a test lets it go, or the test ends.
  Gate slow_body;
  // Opened before the server goes, which waits for its handlers.
  ~HttpClientTest() override { slow_body.open(); }

  LoopbackServer server{[this](const HttpRequest& req, Connection& c) { route(req, c); }};

  void route(const HttpRequest& req, Connection& c) {
    const std::string& t = req.target;
    if (t == "/sized") {
      c.send(response_head(200, {{"Content-Length", std::to_string(big.size())}}));
      c.send(big);
    } else if (t == "/chunked") {
      c.send(response_head(200, {{"Transfer-Encoding", "chunked"}, {"Trailer", "X-Check"}}));
      c.send("5\r\nhello\r\n");
      c.send("7\r\n, world\r\n");
      c.send("0\r\nX-Check: trailer-text\r\n\r\n");
    } else if (t == "/empty") {
      c.send(response_head(200, {{"Content-Length", "0"}}));
    } else if (t == "/missing") {
      c.send(response_head(404, {{"Content-Length", "9"}}) + "not found");
    } else if (t == "/gzip") {
      c.send(response_head(200, {{"Content-Length", "4"}, {"Content-Encoding", "gzip"}}) + std::string("\x1f\x8b\x08\x00", 4));
    } else if (t == "/broken") {
      c.send(response_head(200, {{"Content-Length", "100000"}}));
      c.send(std::string(30000, 'x'));
    } else if (t == "/head-only") {
      c.send(response_head(200, {{"Content-Length", "100"}}));
    } else if (t.starts_with("/r/")) {
      // /r/N redirects to /r/N-1; /r/0 is the end of the chain.
      const int n = std::stoi(t.substr(3));
      if (n == 0)
        c.send(response_head(200, {{"Content-Length", "3"}}) + "end");
      else
        c.send(response_head(302, {{"Location", "/r/" + std::to_string(n - 1)}, {"Content-Length", "0"}}));
    } else if (t == "/to-other-origin") {
      c.send(response_head(301, {{"Location", "http://localhost:" + std::to_string(server.port()) + "/echo"},
                                 {"Content-Length", "0"}}));
    } else if (t == "/to-same-origin") {
      c.send(response_head(307, {{"Location", "echo"}, {"Content-Length", "0"}}));
    } else if (t == "/to-ftp") {
      c.send(response_head(302, {{"Location", "ftp://127.0.0.1/file"}, {"Content-Length", "0"}}));
    } else if (t == "/bad-location") {
      c.send(response_head(302, {{"Location", "http://[::1"}, {"Content-Length", "4"}}) + "stay");
    } else if (t == "/slow") {
      c.send(response_head(200, {{"Content-Length", "4"}}));
      slow_body.wait(30s);
      c.send("slow");
    } else {  // echo
      c.send(response_head(200, {{"Content-Length", "4"}}) + "echo");
    }
  }

  HttpRequest only_request() {
    auto reqs = server.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? HttpRequest{} : reqs.front();
  }
};

TEST_F(HttpClientTest, SizedBodyStreamsInBoundedChunksWithTheDeclaredLength) {
  auto f = fetch_now(server.url("/sized"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->length, big.size());
  EXPECT_FALSE(f->body_error);
  EXPECT_EQ(f->body.size(), big.size());
  EXPECT_TRUE(f->body == big);
  // Many chunks of at most about two transport buffers (512 KiB): the body is never held whole.
  EXPECT_GT(f->chunk_sizes.size(), 6u);
  EXPECT_LE(*std::max_element(f->chunk_sizes.begin(), f->chunk_sizes.end()), 1024u * 1024);
}

TEST_F(HttpClientTest, RequestCarriesAcceptAndNothingTheClientWasNotAskedFor) {
  ASSERT_TRUE(fetch_now(server.url("/echo")));
  const auto req = only_request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/echo");
  EXPECT_EQ(req.header("accept"), "*/*");
  EXPECT_EQ(req.header("referer"), "<none>");
  EXPECT_EQ(req.header("authorization"), "<none>");
  EXPECT_EQ(req.header("accept-encoding"), "<none>");
  EXPECT_EQ(req.header("user-agent"), "<none>");
  EXPECT_EQ(req.header("cookie"), "<none>");
}

TEST_F(HttpClientTest, ChunkedBodyHasNoLengthAndLeavesTrailersOut) {
  auto f = fetch_now(server.url("/chunked"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->length, std::nullopt);
  EXPECT_EQ(f->body, "hello, world");
  EXPECT_FALSE(f->body_error);
}

TEST_F(HttpClientTest, EmptyBodyEndsAtOnce) {
  auto f = fetch_now(server.url("/empty"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->length, 0u);
  EXPECT_TRUE(f->chunk_sizes.empty());
  EXPECT_FALSE(f->body_error);
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseLikeAnyOther) {
  auto f = fetch_now(server.url("/missing"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->status, 404);
  EXPECT_EQ(f->body, "not found");
}

TEST_F(HttpClientTest, ContentCodingIsNeitherAskedForNorUndone) {
  auto f = fetch_now(server.url("/gzip"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->body, std::string("\x1f\x8b\x08\x00", 4));
}

TEST_F(HttpClientTest, BodyThatBreaksOffKeepsWhatArrivedThenFails) {
  auto f = fetch_now(server.url("/broken"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->body, std::string(30000, 'x'));
  EXPECT_EQ(f->body_error, "error decoding response body");

  auto g = fetch_now(server.url("/head-only"));
  ASSERT_TRUE(g) << g.error();
  EXPECT_TRUE(g->body.empty());
  EXPECT_EQ(g->body_error, "error decoding response body");
}

TEST_F(HttpClientTest, NineRedirectsAreFollowedEachWithTheRefererOfTheOneBefore) {
  auto f = fetch_now(server.url("/r/9"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->body, "end");
  EXPECT_EQ(f->url, server.url("/r/0"));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 10u);
  EXPECT_EQ(reqs[0].header("referer"), "<none>");
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].target, "/r/" + std::to_string(9 - i));
    EXPECT_EQ(reqs[i].header("referer"), server.url("/r/" + std::to_string(10 - i)));
  }
}

TEST_F(HttpClientTest, TenthRedirectInARowFailsWithTheAddressThatGaveIt) {
  auto f = fetch_now(server.url("/r/10"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "error following redirect for url (" + server.url("/r/1") + ")");
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST_F(HttpClientTest, UserInformationBecomesBasicAuthorizationAndNeverShowsInAddresses) {
  const std::string base = "http://us%20er:p%40ss@127.0.0.1:" + std::to_string(server.port());
  auto f = fetch_now(base + "/echo#part");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->url, server.url("/echo#part"));
  const auto req = only_request();
  // base64 of "us er:p@ss"
  EXPECT_EQ(req.header("authorization"), "Basic dXMgZXI6cEBzcw==");
  EXPECT_EQ(req.target, "/echo");  // the fragment is never sent
}

TEST_F(HttpClientTest, CredentialsFollowARedirectOnlyWithinTheOrigin) {
  const std::string base = "http://user:pw@127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(fetch_now(base + "/to-same-origin#top"));
  ASSERT_TRUE(fetch_now(base + "/to-other-origin"));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].target, "/echo");
  EXPECT_EQ(reqs[1].header("authorization"), "Basic dXNlcjpwdw==");
  // The Referer drops the user information and the fragment.
  EXPECT_EQ(reqs[1].header("referer"), server.url("/to-same-origin"));
  EXPECT_EQ(reqs[3].header("host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[3].header("authorization"), "<none>");
}

TEST_F(HttpClientTest, UnusableLocationLeavesTheRedirectAsTheResponse) {
  auto f = fetch_now(server.url("/bad-location"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->status, 302);
  EXPECT_EQ(f->body, "stay");
}

TEST_F(HttpClientTest, FailureTextsOfRequestsThatCannotBeSent) {
  // A port nobody listens on: bind one, note it, close it.
  std::uint16_t dead_port;
  {
    LoopbackServer gone{[](const HttpRequest&, Connection&) {}};
    dead_port = gone.port();
  }
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port);
  const struct {
    std::string url, text;
  } cases[] = {
      {"not an address", "builder error"},
      {"/relative/path", "builder error"},
      {"ftp://example.com/file", "builder error for url (ftp://example.com/file)"},
      {"file:///etc/hostname", "builder error for url (file:///etc/hostname)"},
      {"mailto:someone@example.com", "builder error for url (mailto:someone@example.com)"},
      {"http://u:p@" + dead + "/x?q#f", "error sending request for url (http://" + dead + "/x?q#f)"},
      {"HTTP://" + dead + "/a/../b", "error sending request for url (http://" + dead + "/b)"},
      {server.url("/to-ftp"), "builder error for url (ftp://127.0.0.1/file)"},
  };
  for (const auto& c : cases) {
    auto f = fetch_now(c.url);
    ASSERT_FALSE(f) << c.url;
    EXPECT_EQ(f.error(), c.text) << c.url;
  }
}

TEST(RefererRule, DropsUserInformationAndFragmentAndNothingGoesFromHttpsToHttp) {
  const struct {
    const char *from, *to, *referer;
  } cases[] = {
      {"http://a.test/x?q=1#f", "http://b.test/", "http://a.test/x?q=1"},
      {"https://u:p@a.test/x#f", "https://b.test/", "https://a.test/x"},
      {"http://a.test/x", "https://a.test/y", "http://a.test/x"},
      {"https://a.test/x", "http://a.test/y", nullptr},
  };
  for (const auto& c : cases) {
    auto from = shell::parse_url(c.from), to = shell::parse_url(c.to);
    ASSERT_TRUE(from && to);
    const auto r = shell::referer_for_redirect(*from, *to);
    if (c.referer)
      EXPECT_EQ(r, std::optional<std::string>(c.referer)) << c.from;
    else
      EXPECT_EQ(r, std::nullopt) << c.from;
  }
}

TEST_F(HttpClientTest, ConnectionsAreNotInheritedByChildProcesses) {
  // A child started while a download runs must not hold its connection open after it ends.
  shell::run_to_completion([&]() -> asio::awaitable<void> {
    auto client = shell::new_web_client();
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto response = co_await shell::send_get_request(*client, server.url("/slow"));
    EXPECT_TRUE(response);
    const auto fds = connections_to(server.port());
    EXPECT_EQ(fds.size(), 1u);
    for (const int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }());
}

TEST_F(HttpClientTest, WaitingForTheNetworkHoldsNoThread) {
  // Both downloads share one thread. The slow body comes only once the fast download has ended
  // (at the latest after 30 s), which cannot happen while waiting for the slow one holds the
  // thread.
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::string> finished;
  auto one = [&](std::string path) -> asio::awaitable<void> {
    auto f = co_await fetch(server.url(path));
    finished.push_back(f ? f->body : f.error());
    if (path == "/echo") slow_body.open();
  };
  shell::run_to_completion([&]() -> asio::awaitable<void> { co_await (one("/slow") && one("/echo")); }());
  EXPECT_THAT(finished, ::testing::ElementsAre("echo", "slow"));
}

// ---------------------------------------------------------------------------------------------
// The agent: requests of pages, many at once.

// Whether `holds()` comes true within a generous limit.
bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 6000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return holds();
}

shell::AgentRequest get(const std::string& url) {
  shell::AgentRequest r;
  auto parsed = shell::parse_url(url);
  EXPECT_TRUE(parsed) << url;
  if (parsed) r.url = std::move(*parsed);
  return r;
}

using Head = std::expected<shell::AgentHead, std::string>;

// The call's head, or nothing when it has not come within a generous limit (a request that
// waits on something it should not never comes).
std::optional<Head> head_of(shell::AgentCall& call) {
  auto answered = std::make_shared<std::promise<Head>>();
  auto head = answered->get_future();
  call.send([answered](Head h) { answered->set_value(std::move(h)); });
  if (head.wait_for(60s) != std::future_status::ready) return std::nullopt;
  return head.get();
}

// The rest of the call's body.
std::string body_of(shell::AgentCall& call) {
  return shell::run_to_completion([&]() -> asio::awaitable<std::string> {
    std::string body;
    for (;;) {
      auto chunk = co_await call.next_chunk();
      if (!chunk || !*chunk) break;
      body.append((*chunk)->begin(), (*chunk)->end());
    }
    co_return body;
  }());
}

// A server that takes connections (the system accepts them for it) and never answers.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  SilentServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd); }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
};

void answer_ok(const HttpRequest&, Connection& c) { c.send(response_head(200, {{"Content-Length", "2"}}) + "ok"); }

TEST(HttpAgent, ASilentServerDelaysOnlyItsOwnRequests) {
  SilentServer silent;
  LoopbackServer good(&answer_ok);
  auto agent = shell::new_http_agent();
  ASSERT_TRUE(agent) << agent.error();
  shell::AgentCall waiting(**agent, get(silent.url("/never")));
  waiting.start();
  // Made while the first waits: it starts and ends without it.
  for (int i = 0; i < 3; ++i) {
    shell::AgentCall next(**agent, get(good.url("/" + std::to_string(i))));
    next.start();
    auto head = head_of(next);
    ASSERT_TRUE(head) << "request " << i << " waited for the silent server";
    ASSERT_TRUE(*head) << head->error();
    EXPECT_EQ((*head)->status, 200);
    EXPECT_EQ(body_of(next), "ok");
  }
  waiting.cancel();
  auto gone = head_of(waiting);
  ASSERT_TRUE(gone && !*gone);
  EXPECT_EQ(gone->error(), shell::request_cancelled_text);
}

TEST(HttpAgent, RequestsPastTheConnectionBoundsWaitInLineAndAllComplete) {
  Gate held_a, held_b;
  LoopbackServer a([&](const HttpRequest&, Connection& c) { held_a.wait(); answer_ok({}, c); });
  LoopbackServer b([&](const HttpRequest&, Connection& c) { held_b.wait(); answer_ok({}, c); });
  LoopbackServer c(&answer_ok);
  auto agent = shell::new_http_agent({.connections_per_host = 2, .connections = 3});
  ASSERT_TRUE(agent) << agent.error();
  std::vector<std::unique_ptr<shell::AgentCall>> to_a;
  for (int i = 0; i < 5; ++i) {
    to_a.push_back(std::make_unique<shell::AgentCall>(**agent, get(a.url("/" + std::to_string(i)))));
    to_a.back()->start();
  }
  shell::AgentCall to_b(**agent, get(b.url("/b")));
  to_b.start();
  // Two connections to a, the one to b past the three waiting to a: all three in use.
  ASSERT_TRUE(eventually([&] { return a.requests().size() == 2 && b.requests().size() == 1; }));
  shell::AgentCall to_c(**agent, get(c.url("/c")));
  to_c.start();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.requests().size(), 2u);
  EXPECT_EQ(c.requests().size(), 0u) << "a fourth connection was opened";
  // b's connection comes free: c goes next, before a's line moves.
  held_b.open();
  auto c_head = head_of(to_c);
  ASSERT_TRUE(c_head && *c_head);
  EXPECT_EQ(body_of(to_c), "ok");
  EXPECT_EQ(a.requests().size(), 2u);
  // Every request in line is made in the end; none failed for waiting.
  held_a.open();
  for (auto& call : to_a) {
    auto head = head_of(*call);
    ASSERT_TRUE(head && *head) << (head ? head->error() : "no answer");
    EXPECT_EQ(body_of(*call), "ok");
  }
  auto b_head = head_of(to_b);
  ASSERT_TRUE(b_head && *b_head);
  EXPECT_EQ(a.requests().size(), 5u);
}

TEST(HttpAgent, ARequestCancelledWhileInLineSettles) {
  Gate held;
  LoopbackServer a([&](const HttpRequest&, Connection& c) { held.wait(); answer_ok({}, c); });
  auto agent = shell::new_http_agent({.connections_per_host = 1});
  ASSERT_TRUE(agent);
  shell::AgentCall first(**agent, get(a.url("/first")));
  first.start();
  ASSERT_TRUE(eventually([&] { return a.requests().size() == 1; }));
  std::vector<std::unique_ptr<shell::AgentCall>> line;
  for (int i = 0; i < 3; ++i) {
    line.push_back(std::make_unique<shell::AgentCall>(**agent, get(a.url("/line"))));
    line.back()->start();
  }
  for (auto& call : line) call->cancel();
  first.cancel();
  for (auto* call : {&first, line[0].get(), line[1].get(), line[2].get()}) {
    auto head = head_of(*call);
    ASSERT_TRUE(head) << "a cancelled request never settled";
    ASSERT_FALSE(*head);
    EXPECT_EQ(head->error(), shell::request_cancelled_text);
  }
  // The slot that the cancelled ones never took is free for the next.
  held.open();
  shell::AgentCall after(**agent, get(a.url("/after")));
  after.start();
  auto head = head_of(after);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ(body_of(after), "ok");
}

TEST(HttpAgent, IdleConnectionsAreBoundedAndClosedAfterTheIdleTimeOut) {
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  for (int i = 0; i < 3; ++i) servers.push_back(std::make_unique<LoopbackServer>(&answer_ok, /*keep_alive=*/true));
  auto open_connections = [&] {
    std::size_t n = 0;
    for (const auto& s : servers) n += connections_to(s->port()).size();
    return n;
  };
  // A short time-out, as a test can wait for it.
  auto agent = shell::new_http_agent({.idle_connections = 1, .idle_timeout = 300ms});
  ASSERT_TRUE(agent);
  std::vector<std::unique_ptr<shell::AgentCall>> calls;
  for (const auto& s : servers) {
    calls.push_back(std::make_unique<shell::AgentCall>(**agent, get(s->url("/"))));
    calls.back()->start();
  }
  for (auto& call : calls) {
    auto head = head_of(*call);
    ASSERT_TRUE(head && *head);
    EXPECT_EQ(body_of(*call), "ok");
  }
  // Three connections were made; one is kept for reuse, then none.
  EXPECT_LE(open_connections(), 1u);
  EXPECT_TRUE(eventually([&] { return open_connections() == 0; })) << open_connections() << " connections stay open";
  // The agent works on after closing them.
  shell::AgentCall again(**agent, get(servers[0]->url("/again")));
  again.start();
  auto head = head_of(again);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ(body_of(again), "ok");
}

}  // namespace
