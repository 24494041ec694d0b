// The page fetch service's commands, called as the bridge calls them with the application's own
// grant scope, against loopback servers of the test's own.
#include "shell/services/installed_services.hpp"

#include "context/context.hpp"
#include "shell/acl/scope_value.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/net/http_agent.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

namespace {

using dovrin_test::Connection;
using dovrin_test::Gate;
using dovrin_test::HttpRequest;
using dovrin_test::LoopbackServer;
using dovrin_test::response_head;
using nlohmann::json;
using test_support::Answer;

// The length 35 is passed because the literal holds NUL bytes, and the char-pointer constructor
// would stop at the first one. The /gzip route serves these bytes. SizedChunkedAndGzippedBodies
// checks both the decoded form and the raw form.
const std::string gzip_body("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\xaf\xca\x2c\x50\x48\xca\x4f\xa9\x54\x48\x1f\x65"
                            "\x8d\x10\x16\x00\x7d\x63\xc8\x92\xf4\x01\x00\x00", 35);

// `n` zeros, gzipped: a small body that inflates to much.
std::string gzipped_zeros(std::size_t n) {
  // Zero-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
  // allocator.
  z_stream z{};
  // A windowBits value of 16 + MAX_WBITS makes deflate write a gzip wrapper and trailer rather
  // than a zlib one. The route sends the result with Content-Encoding gzip.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // `zeros` is a 1 MiB input buffer reused on every round. `out` is sized from deflateBound for
  // all n bytes, plus slack, so one output buffer holds the whole stream and deflate never waits
  // for more output room.
  std::string zeros(1 << 20, '\0'), out(deflateBound(&z, n) + 64, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Input goes in 1 MiB at a time. For n = 16 MiB there are 16 rounds, and only the last uses
  // Z_FINISH so that the trailer is written once at the end.
  for (std::size_t left = n; left > 0;) {
    const std::size_t take = std::min(left, zeros.size());
    left -= take;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(take);
    deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  // total_out counts the bytes actually written, so the unused slack of the bound is cut off.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A response head of exactly `size` bytes (status line and header lines with their line ends,
// and the empty line), padded in one header.
std::string head_of_size(std::size_t size) {
  // The start is 43 bytes and the end 4, so `size` must be at least 47 or the unsigned subtraction
  // wraps. Example: 65536 gives 65489 padding bytes. Content-Length 2 matches the "ok" that the
  // /head/ route appends.
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// An `n` of zero or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Whether `holds()` comes true within a generous limit, looking every 10 ms.
bool eventually(const std::function<bool()>& holds) {
  // 6000 checks 10 ms apart come to about 60 s, the same limit the tests' future waits use. One
  // last check follows the final sleep.
  for (int i = 0; i < 6000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return holds();
}

// How many requests `server` received for `target`.
std::size_t received(const LoopbackServer& server, std::string_view target) {
  // requests() is taken once as a snapshot. The count matches each request's target by projection,
  // so "/held" and "/held-body" are counted apart.
  const auto seen = server.requests();
  return static_cast<std::size_t>(std::ranges::count(seen, target, &HttpRequest::target));
}

// The responses the tests need, by path.
void respond(const HttpRequest& req, Connection& c, Gate& gate) {
  // Routes not listed get a 404. Handlers that wait on `gate` keep their connection open until a
  // test opens it.
  const std::string& t = req.target;
  // Every reply sent this way is framed by a Content-Length computed from the body. Routes that
  // need other framing (chunked, a false length, a raw head) call c.send directly.
  auto send = [&](int status, std::vector<std::pair<std::string, std::string>> headers, const std::string& body) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    c.send(response_head(status, headers) + body);
  };
  if (t == "/echo") {
    send(200, {{"X-Method", req.method}}, req.body);
  } else if (t.starts_with("/status/")) {
    // For example, "/status/404" yields 404 from the text after the 8-character prefix. 204, 304
    // and HEAD answers get an empty body and so Content-Length 0.
    const int status = std::stoi(t.substr(8));
    send(status, {}, status == 204 || status == 304 || req.method == "HEAD" ? "" : "status body");
  } else if (t == "/headers") {
    // The head is written by hand so that the reason phrase and the split, repeated X-Dup lines
    // reach the client exactly in this order.
    c.send("HTTP/1.1 201 Made Here\r\nX-Dup: one\r\nContent-Type: text/plain\r\nX-Dup: two\r\n"
           "Set-Cookie: a=1\r\nContent-Length: 2\r\n\r\nok");
  } else if (t == "/sized") {
    // 16 bytes × 200000 = 3,200,000 bytes, enough that SizedChunkedAndGzippedBodies sees more than
    // one read.
    send(200, {}, repeat("0123456789abcdef", 200000));  // 3.2 MB: many pieces
  } else if (t == "/chunked") {
    // Two chunks of 5 and 6 bytes and the terminating zero chunk, with no Content-Length.
    c.send(response_head(200, {{"Transfer-Encoding", "chunked"}}) + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  } else if (t == "/gzip") {
    send(200, {{"Content-Encoding", "gzip"}}, gzip_body);
  } else if (t == "/zeros-gzip") {
    // Being static, the 16 MiB stream is compressed once, on the first request to this route, and
    // reused after that.
    static const std::string zeros = gzipped_zeros(std::size_t{16} << 20);
    send(200, {{"Content-Encoding", "gzip"}}, zeros);
  } else if (t == "/codings") {
    // Five stacked codings, one more than the 4 the service accepts according to
    // ABodyThatInflatesFarIsReadInPiecesAsItIsDecoded. The body itself is never decoded.
    send(200, {{"Content-Encoding", "gzip, gzip, gzip, gzip, gzip"}}, "whatever");
  } else if (t.starts_with("/head/")) {
    // "/head/65537" builds a head one byte over the 65536-byte bound. "/head/65536" builds one
    // exactly at it.
    c.send(head_of_size(std::stoul(t.substr(6))) + "ok");
  } else if (t == "/endless-line") {
    // A header line that never ends: curl's buffer for one line is far smaller.
    c.send("HTTP/1.1 200 OK\r\nX-Endless: " + std::string(300 * 1024, 'e'));
    // The line is left unfinished and the connection is held until the test opens the gate, so the
    // client has to give up on its own.
    gate.wait();
  } else if (t == "/to-other-origin") {
    // The same server under another origin (localhost is not 127.0.0.1).
    const std::string host = req.header("host");
    // The port is kept by taking whatever follows the last colon of the Host header, so the
    // redirect reaches this same server under the name localhost.
    send(307, {{"Location", "http://localhost:" + host.substr(host.rfind(':') + 1) + "/echo"}}, "");
  } else if (t == "/broken") {
    // The head promises 100000 bytes but only 1000 are sent, so the client must report the body as
    // broken rather than complete.
    c.send(response_head(200, {{"Content-Length", "100000"}}) + repeat("x", 1000));
  } else if (t == "/held") {
    // The answer comes only after the test opens the gate, which leaves time to cancel a
    // fetch_send that is waiting.
    gate.wait();
    send(200, {}, "late");
  } else if (t == "/held-body") {
    // Only the first 1000 of 2000000 promised bytes are sent, so the body is still open when the
    // test cancels it.
    c.send(response_head(200, {{"Content-Length", "2000000"}}) + repeat("y", 1000));
    gate.wait();
  } else if (t.starts_with("/redirect/")) {
    // /redirect/<status>/<location>
    const auto slash = t.find('/', 10);
    // The prefix is 10 characters. For "/redirect/307//echo" the status is "307" and the Location
    // is "/echo"; the double slash is what makes the location relative.
    send(std::stoi(t.substr(10, slash - 10)), {{"Location", t.substr(slash + 1)}}, "");
  } else if (t.starts_with("/hops/")) {
    // "/hops/3" redirects to /hops/2, then /hops/1, then /hops/0, which answers "arrived": three
    // redirects in all.
    const int left = std::stoi(t.substr(6));
    if (left == 0) send(200, {}, "arrived");
    else send(302, {{"Location", "/hops/" + std::to_string(left - 1)}}, "");
  } else {
    send(404, {}, "no such path");
  }
}

class HttpService : public ::testing::Test {
 protected:
  HttpService() {
    // The context is built once per process. `allow` holds pointers into its grant scope at index
    // 1, so the context must outlive every fixture, which the static ensures.
    static const auto ctx = context::build_context({});
    for (const auto& v : ctx.gate.resolved().grant_scopes.at(1).allow) allow.push_back(&v);
  }

  // The call is named "plugin:http|<command>", carries this fixture's allow and deny lists, and
  // blocks until the service answers. A missing answer fails the test and yields a default Answer.
  Answer call(std::string_view command, json args) {
    test_support::RecordedCall recorded("plugin:http|" + std::string(command), std::move(args), app);
    recorded.call.scope_allow = allow;
    recorded.call.scope_deny = deny;
    EXPECT_TRUE(service->handle_command(command, std::move(recorded.call))) << command;
    auto answer = recorded.wait_answer();
    EXPECT_TRUE(answer) << command << ": no answer";
    return answer.value_or(Answer{});
  }

  // A request's resource id, or a failed test.
  json request(json args) {
    // Every request gets a method, GET unless the test names another.
    if (!args.contains("method")) args["method"] = "GET";
    auto made = call("fetch", args);
    EXPECT_TRUE(made.ok) << made;
    // On success the value is the resource id that fetch_send and fetch_cancel take.
    return made.value;
  }

  // `status` and `head` come from fetch_send. `body` collects the pieces. `body_error` holds a
  // failed read's text. `reads` counts non-null pieces.
  struct Fetched {
    int status = 0;
    json head;
    std::string body;
    std::optional<std::string> body_error;
    int reads = 0;
  };
  // Reads a body to its end (or its failure) a piece at a time.
  Fetched read_body(json head) {
    Fetched f;
    f.status = head.value("status", 0);
    f.head = head;
    for (;;) {
      // Each read answers with bytes, null bytes at the end, or not ok with the error text. The
      // loop stops at either of the last two. The rid used is the body's id from the head, not the
      // request's.
      auto piece = call("fetch_read_body", {{"rid", head["rid"]}});
      if (!piece.ok) {
        f.body_error = piece.value.get<std::string>();
        return f;
      }
      if (!piece.bytes) return f;  // null: the end
      f.body.append(piece.bytes->begin(), piece.bytes->end());
      ++f.reads;
    }
  }
  // Sends a request; the failure text when it fails.
  std::expected<Fetched, std::string> fetch(json args) {
    auto rid = request(std::move(args));
    auto head = call("fetch_send", {{"rid", rid}});
    // A failed send turns into the error text. An ok head goes on to be read.
    if (!head.ok) return std::unexpected(head.value.get<std::string>());
    return read_body(head.value);
  }

  // `gate` is shared with respond(). Tests that use /held, /held-body or /endless-line open it at
  // the end so the server's handlers can return.
  Gate gate;
  // Members are destroyed in reverse order, so `server`, whose handler uses `gate`, goes before
  // `gate` does.
  LoopbackServer server{[this](const HttpRequest& r, Connection& c) { respond(r, c, gate); }};
  shell::AppHandle app = std::make_shared<shell::App>();
  std::shared_ptr<shell::Service> service = shell::make_http_service();
  // `allow` is filled from the context's grant scope. Some tests replace it with a single value of
  // their own.
  std::vector<const shell::ScopeValue*> allow;
  std::vector<const shell::ScopeValue*> deny;
};

TEST_F(HttpService, EachMethodWithAndWithoutABody) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string sent_method;
    std::string content_length;  // as the server saw it
  };
  const Case cases[] = {
      {"GET", std::nullopt, "GET", "<none>"},       {"get", std::nullopt, "GET", "<none>"},
      {"POST", "posted", "POST", "6"},              {"POST", std::nullopt, "POST", "0"},
      {"PUT", "put body", "PUT", "8"},              {"PATCH", "patch", "PATCH", "5"},
      {"DELETE", std::nullopt, "DELETE", "<none>"}, {"DELETE", "gone", "DELETE", "4"},
      {"OPTIONS", std::nullopt, "OPTIONS", "<none>"}, {"PROPFIND", "<x/>", "PROPFIND", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    json args = {{"method", c.method}, {"url", server.url("/echo")}};
    // The page's body is passed as JSON binary; without "data" no body is given at all.
    if (c.body) args["data"] = json::binary(std::vector<std::uint8_t>(c.body->begin(), c.body->end()));
    auto f = fetch(args);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->status, 200);
    EXPECT_EQ(f->body, c.body.value_or(""));
    // Tests run one request at a time, so the last request the server saw is the one just made.
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.method, c.sent_method);
    EXPECT_EQ(seen.header("content-length"), c.content_length);
    EXPECT_EQ(seen.header("content-type"), "<none>");  // nothing the page did not set
  }
  // HEAD: the head only.
  auto head = fetch({{"method", "HEAD"}, {"url", server.url("/status/200")}});
  // The /status/ route sends no body to a HEAD, and the client must not wait for one.
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(server.requests().back().method, "HEAD");
}

// A request without a body waits for nothing, so it is answered within its call; the one with a
// body still goes through, answered once its bytes are there.
TEST_F(HttpService, ARequestWithoutABodyIsAnsweredWithinItsCall) {
  // The first request makes the agent (loading the HTTP library) in a task; the later ones are
  // answered where they come in.
  ASSERT_TRUE(fetch({{"url", server.url("/echo")}}));
  // The first fetch above has already made the agent, so both rounds here run against a ready
  // agent.
  for (const bool with_body : {false, true}) {
    SCOPED_TRACE(with_body ? "with a body" : "without a body");
    json args = {{"method", with_body ? "POST" : "GET"}, {"url", server.url("/echo")}};
    if (with_body) args["data"] = json::binary(std::vector<std::uint8_t>{'h', 'i'});
    // The call is built by hand, rather than through call(), so its answers can be inspected right
    // after handle_command returns.
    test_support::RecordedCall recorded("plugin:http|fetch", args, app);
    recorded.call.scope_allow = allow;
    ASSERT_TRUE(service->handle_command("fetch", std::move(recorded.call)));
    if (!with_body) {
      // Exactly one answer already recorded when handle_command returns shows the bodiless fetch
      // was answered during the call itself. The POST is only waited for.
      ASSERT_EQ(recorded.answers().size(), 1u);
    }
    auto made = recorded.wait_answer();
    ASSERT_TRUE(made && made->ok) << (made ? made->value : json());
    auto head = call("fetch_send", {{"rid", made->value}});
    ASSERT_TRUE(head.ok) << head;
    EXPECT_EQ(read_body(head.value).body, with_body ? "hi" : "");
  }
}

TEST_F(HttpService, HeadersGoOutAsGivenAndComeBackInOrderWithRepeats) {
  // The X-Custom value is sent with surrounding spaces, and the server sees it trimmed. The empty
  // X-Empty still arrives, with an empty value.
  auto f = fetch({{"url", server.url("/headers")},
                  {"headers", json::array({{"X-Custom", "  padded  "}, {"Accept", "text/plain"}, {"X-Empty", ""}})}});
  ASSERT_TRUE(f) << f.error();
  const auto seen = server.requests().back();
  EXPECT_EQ(seen.header("x-custom"), "padded");
  EXPECT_EQ(seen.header("accept"), "text/plain");
  EXPECT_EQ(seen.header("x-empty"), "");
  // No cookie goes out on a first request with a fresh service.
  EXPECT_EQ(seen.header("cookie"), "<none>");
  EXPECT_EQ(f->head["status"], 201);
  EXPECT_EQ(f->head["statusText"], "Made Here");
  EXPECT_EQ(f->head["url"], server.url("/headers"));
  EXPECT_EQ(f->head["redirected"], false);
  // Headers come back as name/value pairs in wire order, with original case and repeats kept.
  EXPECT_EQ(f->head["headers"], json::array({{"X-Dup", "one"}, {"Content-Type", "text/plain"}, {"X-Dup", "two"},
                                             {"Set-Cookie", "a=1"}, {"Content-Length", "2"}}));
  EXPECT_EQ(f->body, "ok");
  // The cookie set above is not kept for the next request.
  ASSERT_TRUE(fetch({{"url", server.url("/echo")}}));
  EXPECT_EQ(server.requests().back().header("cookie"), "<none>");
  EXPECT_EQ(server.requests().back().header("accept"), "*/*");
}

TEST_F(HttpService, StatusCodesAreAnsweredNotFailed) {
  // Error statuses are still ok answers carrying their status; only transport failures reject.
  for (int status : {200, 204, 304, 400, 404, 418, 500, 503}) {
    SCOPED_TRACE(status);
    auto f = fetch({{"url", server.url("/status/" + std::to_string(status))}});
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->status, status);
    EXPECT_EQ(f->body, status == 204 || status == 304 ? "" : "status body");
  }
}

TEST_F(HttpService, SizedChunkedAndGzippedBodies) {
  auto sized = fetch({{"url", server.url("/sized")}});
  ASSERT_TRUE(sized) << sized.error();
  EXPECT_EQ(sized->body, repeat("0123456789abcdef", 200000));
  // The 3.2 MB body arrives in more than one read, never as a single piece.
  EXPECT_GT(sized->reads, 1);  // in pieces, not whole

  auto chunked = fetch({{"url", server.url("/chunked")}});
  ASSERT_TRUE(chunked) << chunked.error();
  EXPECT_EQ(chunked->body, "hello world");

  auto gz = fetch({{"url", server.url("/gzip")}});
  ASSERT_TRUE(gz) << gz.error();
  EXPECT_EQ(gz->body, repeat("gzip body ", 50));
  // The service itself asks for gzip and decodes what comes back.
  EXPECT_NE(server.requests().back().header("accept-encoding").find("gzip"), std::string::npos);
  // A page that asks for codings itself gets the bytes as they came.
  auto raw = fetch({{"url", server.url("/gzip")}, {"headers", json::array({{"Accept-Encoding", "gzip"}})}});
  // The page named Accept-Encoding itself, so decoding is left to the page and the bytes come as
  // sent.
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->body, gzip_body);
}

TEST_F(HttpService, ASmallBodyAllThereWithTheHeadComesWithIt) {
  struct Case {
    std::string path;
    std::optional<std::string> inline_body;  // base64; nothing: the body is read as it comes
    std::string body;
  };
  // /status/204 gives an inline body that is present but empty. /sized is too large to come with
  // the head and has no "body" key.
  const Case cases[] = {{"/headers", "b2s=", "ok"},
                        {"/status/204", "", ""},
                        {"/sized", std::nullopt, repeat("0123456789abcdef", 200000)}};
  for (const auto& c : cases) {
    auto rid = request({{"url", server.url(c.path)}});
    auto head = call("fetch_send", {{"rid", rid}});
    ASSERT_TRUE(head.ok) << c.path << ": " << head;
    if (c.inline_body) {
      ASSERT_TRUE(head.value.contains("body")) << c.path << ": " << head.value;
      EXPECT_EQ(head.value["body"], *c.inline_body) << c.path;
    } else {
      EXPECT_FALSE(head.value.contains("body")) << c.path;
    }
    // The body resource answers the same bytes either way.
    auto f = read_body(head.value);
    EXPECT_FALSE(f.body_error) << c.path << ": " << *f.body_error;
    EXPECT_EQ(f.body, c.body) << c.path;
  }
}

TEST_F(HttpService, TheRequestGoesOutAtFetchAndItsBodyThatCameMeanwhileComesWithTheAnswer) {
  // The head first; the body only once the test has seen the request arrive.
  Gate body_gate;
  std::promise<void> body_sent;
  // This server sends the head, then holds the body until `body_gate` opens, then reports that it
  // has sent it.
  LoopbackServer split([&](const HttpRequest&, Connection& c) {
    c.send(response_head(200, {{"Content-Length", "5"}}));
    body_gate.wait();
    c.send("later");
    body_sent.set_value();
  });
  auto rid = request({{"url", split.url("/split")}});
  // Nobody has asked for the answer yet, and the server has the request.
  ASSERT_TRUE(eventually([&] { return !split.requests().empty(); }));
  // The request reached the server before fetch_send was called, so fetch itself puts it on the
  // wire.
  body_gate.open();
  // The send happens only after the whole body was written, so its bytes are already at hand when
  // the answer is asked for.
  ASSERT_EQ(body_sent.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto head = call("fetch_send", {{"rid", rid}});
  ASSERT_TRUE(head.ok) << head;
  // The whole five-byte body arrived before fetch_send, so it comes inline with the head as
  // base64.
  EXPECT_EQ(head.value.value("body", json()), "bGF0ZXI=") << head.value;
  EXPECT_EQ(read_body(head.value).body, "later");
}

// fetch with a body that the page is still sending: the first piece is there, the rest comes
// once the test says.
struct Upload {
  // The channel is shared by the test, which offers pieces, and the service, which takes them.
  std::shared_ptr<shell::UploadChannel> channel;
  // The call is kept so the test can wait for fetch's answer after offering the rest of the body.
  std::unique_ptr<test_support::RecordedCall> fetching;
};
Upload start_upload(shell::Service& service, const shell::AppHandle& app, const std::vector<const shell::ScopeValue*>& allow,
                    const std::string& url, std::size_t size, std::vector<std::uint8_t> first) {
  // The channel is built with the total body size it expects. The callback fires once the service
  // has taken the first piece.
  Upload u{std::make_shared<shell::UploadChannel>(size), nullptr};
  auto taken = std::make_shared<std::promise<void>>();
  u.channel->offer(std::move(first), [taken](std::string) { taken->set_value(); });
  u.fetching = std::make_unique<test_support::RecordedCall>(
      "plugin:http|fetch", json{{"method", "POST"}, {"url", url}, {"data", json::binary({})}}, app);
  u.fetching->call.scope_allow = allow;
  u.fetching->call.upload = u.channel;
  EXPECT_TRUE(service.handle_command("fetch", std::move(u.fetching->call)));
  // On a timeout a failure is recorded but the Upload is still returned, so the test fails instead
  // of hanging.
  if (taken->get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    ADD_FAILURE() << "fetch never took the first piece of its body";
  return u;
}

TEST_F(HttpService, ABodyStillComingGoesOutWholeAlsoAfterARedirect) {
  for (const std::string path : {"/echo", "/redirect/307//echo"}) {
    auto u = start_upload(*service, app, allow, server.url(path), 8, {'a', 'b', 'c', 'd'});
    // The second piece completes the 8 announced bytes.
    u.channel->offer({'e', 'f', 'g', 'h'}, [](std::string) {});
    auto made = u.fetching->wait_answer();
    ASSERT_TRUE(made && made->ok) << path;
    auto head = call("fetch_send", {{"rid", made->value}});
    ASSERT_TRUE(head.ok) << path << ": " << head;
    auto f = read_body(head.value);
    EXPECT_EQ(f.body, "abcdefgh") << path;
    // After the 307, the last request the server saw is the resent POST to /echo, and it carries
    // all 8 bytes.
    EXPECT_EQ(server.requests().back().body, "abcdefgh") << path;
  }
}

TEST_F(HttpService, ABodyThatBreaksOffMidwayEndsTheRequestUnsent) {
  auto u = start_upload(*service, app, allow, server.url("/echo"), 8, {'a', 'b', 'c', 'd'});
  u.channel->fail("the bytes sent could not be read: Connection reset");
  auto made = u.fetching->wait_answer();
  // The channel failed with only 4 of 8 bytes taken, so fetch rejects with the channel's text
  // added to its own.
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, test_support::rejected("http.fetch: the body could not be received: the bytes sent could not be read: Connection reset"));
  // Its bytes can never all come, so no request with a short body reached the server.
  for (const auto& r : server.requests()) EXPECT_NE(r.method, "POST") << r.body;
}

TEST_F(HttpService, ABodyBrokenMidwayEndsWithAnError) {
  auto f = fetch({{"url", server.url("/broken")}});
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE(f->body_error) << "a short body was reported as complete";
  EXPECT_NE(f->body_error->find("error reading the body of " + server.url("/broken")), std::string::npos) << *f->body_error;
}

TEST_F(HttpService, Redirects) {
  // Followed, with the final address.
  auto followed = fetch({{"url", server.url("/hops/3")}});
  // Followed to the end, the head reports the last URL and redirected = true.
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->head["url"], server.url("/hops/0"));
  EXPECT_EQ(followed->head["redirected"], true);

  // Limited.
  EXPECT_EQ(fetch({{"url", server.url("/hops/3")}, {"maxRedirections", 2}}).error(),
            "http.fetch_send: error following redirect for url (" + server.url("/hops/1") + "): more than 2 redirections");
  // 0: the redirect response itself.
  auto as_is = fetch({{"url", server.url("/hops/1")}, {"maxRedirections", 0}});
  // maxRedirections 2 on /hops/3 fails on the third hop, the one from /hops/1. A value of 0
  // returns the first 302 itself, and its first header is Location because send() lists the given
  // headers before Content-Length.
  ASSERT_TRUE(as_is) << as_is.error();
  EXPECT_EQ(as_is->status, 302);
  EXPECT_EQ(as_is->head["headers"][0], json::array({"Location", "/hops/0"}));

  // 303 turns a POST into a GET without its body; 307 keeps both.
  const auto body = json::binary(std::vector<std::uint8_t>{'a', 'b'});
  auto see_other = fetch({{"method", "POST"}, {"url", server.url("/redirect/303//echo")}, {"data", body},
                          {"headers", json::array({{"Content-Type", "text/plain"}})}});
  ASSERT_TRUE(see_other) << see_other.error();
  // After a 303 the follow-up request is a GET, and the page's Content-Type goes with the dropped
  // body.
  EXPECT_EQ(server.requests().back().method, "GET");
  EXPECT_EQ(server.requests().back().header("content-type"), "<none>");
  EXPECT_EQ(see_other->body, "");
  auto temporary = fetch({{"method", "POST"}, {"url", server.url("/redirect/307//echo")}, {"data", body}});
  ASSERT_TRUE(temporary) << temporary.error();
  // After a 307 the follow-up keeps both the method and the two-byte body.
  EXPECT_EQ(server.requests().back().method, "POST");
  EXPECT_EQ(temporary->body, "ab");

  // To a file address: refused, whatever the scope allows.
  auto to_file = fetch({{"url", server.url("/redirect/302/file:///etc/passwd")}});
  // A redirect to a file address fails at fetch_send, even though the scope decides nothing about
  // it.
  ASSERT_FALSE(to_file);
  EXPECT_NE(to_file.error().find("only http and https addresses are fetched"), std::string::npos) << to_file.error();
}

TEST_F(HttpService, EveryHopAndTheProxyAreCheckedAgainstTheScope) {
  LoopbackServer outside([](const HttpRequest&, Connection& c) { c.send(response_head(200, {{"Content-Length", "0"}})); });
  // This test's scope: the first server only.
  const auto only_first = shell::ScopeValue::single_entry("url", "http://127.0.0.1:" + std::to_string(server.port()));
  allow = {&only_first};
  // Addresses outside the scope are refused in three places: at fetch, when a redirect points
  // outside, and when the proxy is outside. An empty proxy path is reported with its trailing
  // slash.
  EXPECT_EQ(call("fetch", {{"method", "GET"}, {"url", outside.url("/x")}}).value,
            "invalid args `url` for command `fetch`: url not allowed on the configured scope: " + outside.url("/x"));
  EXPECT_EQ(fetch({{"url", server.url("/redirect/302/" + outside.url("/x"))}}).error(),
            "http.fetch_send: url not allowed on the configured scope: " + outside.url("/x"));
  EXPECT_EQ(call("fetch", {{"method", "GET"}, {"url", server.url("/echo")}, {"proxy", outside.url("")}}).value,
            "invalid args `proxy` for command `fetch`: url not allowed on the configured scope: " + outside.url("/"));
  // None of the refusals reached `outside`, so each was decided before any connection was made.
  EXPECT_TRUE(outside.requests().empty()) << "a refused address was connected to";
  // A deny value wins over an allow value.
  const auto deny_echo = shell::ScopeValue::single_entry("url", server.url("/echo"));
  // /echo is both allowed by origin and denied by exact URL, and the deny decides. /chunked is not
  // denied and still passes.
  deny = {&deny_echo};
  EXPECT_FALSE(call("fetch", {{"method", "GET"}, {"url", server.url("/echo")}}).ok);
  EXPECT_TRUE(call("fetch", {{"method", "GET"}, {"url", server.url("/chunked")}}).ok);
}

TEST_F(HttpService, GoesThroughTheProxyGiven) {
  // A proxy that answers every request itself, naming what it was asked for.
  LoopbackServer proxy([](const HttpRequest& r, Connection& c) {
    // The proxy echoes the request target it received. For a plain http address through a proxy,
    // that target is the full URL.
    c.send(response_head(200, {{"Content-Length", std::to_string(r.target.size())}}) + r.target);
  });
  auto f = fetch({{"url", server.url("/via")}, {"proxy", proxy.url("")}});
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->body, server.url("/via"));
  // Everything went to the proxy; the real server saw nothing.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpService, BadInputIsRefusedWithAClearText) {
  const std::string url = server.url("/echo");
  const auto body = json::binary(std::vector<std::uint8_t>{'x'});
  struct Case {
    std::string command;
    json args;
    std::string text;
  };
  const Case cases[] = {
      {"fetch", {{"method", "GET"}, {"url", "http://exa mple.com/"}}, "invalid args `url` for command `fetch`: \"http://exa mple.com/\" is not a valid address"},
      {"fetch", {{"method", "GET"}, {"url", "file:///etc/passwd"}}, "invalid args `url` for command `fetch`: the address file:///etc/passwd is not an http or https address"},
      {"fetch", {{"method", "GET"}, {"url", "asset://localhost/index.html"}}, "invalid args `url` for command `fetch`: the address asset://localhost/index.html is not an http or https address"},
      {"fetch", {{"method", "GET"}, {"url", url}, {"data", body}}, "http.fetch: a GET request cannot have a body"},
      {"fetch", {{"method", "HEAD"}, {"url", url}, {"data", body}}, "http.fetch: a HEAD request cannot have a body"},
      {"fetch", {{"method", "GE T"}, {"url", url}}, "invalid args `method` for command `fetch`: \"GE T\" is not a valid method name"},
      {"fetch", {{"method", "GET"}, {"url", url}, {"headers", json::array({{"X-A", "one\r\nX-B: two"}})}},
       "invalid args `headers[0]` for command `fetch`: the value of the header X-A holds a line break or a NUL byte"},
      {"fetch", {{"method", "GET"}, {"url", url}, {"headers", json::array({{"X A", "v"}})}},
       "invalid args `headers[0]` for command `fetch`: \"X A\" is not a valid header name"},
      {"fetch", {{"method", "GET"}, {"url", url}, {"headers", json::array({{"Accept", "a"}, {"host", "evil"}})}},
       "invalid args `headers[1]` for command `fetch`: the header host is set by the transport and cannot be given"},
      {"fetch", {{"method", "GET"}, {"url", url}, {"headers", json::array({{"Content-Length", "1"}})}},
       "invalid args `headers[0]` for command `fetch`: the header Content-Length is set by the transport and cannot be given"},
      {"fetch", {{"method", "GET"}, {"url", url}, {"connectTimeout", -5}}, "http.fetch: connectTimeout must not be negative, was -5"},
      {"fetch_send", {{"rid", 987654}}, "no request is open under the resource id 987654"},
      {"fetch_cancel", {{"rid", 987654}}, "no request is open under the resource id 987654"},
      {"fetch_read_body", {{"rid", 987654}}, "no response body is open under the resource id 987654"},
      {"fetch_cancel_body", {{"rid", 987654}}, "no response body is open under the resource id 987654"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.ok) << answer;
    // Only a prefix of each error text is compared, so any detail after it may vary.
    EXPECT_EQ(answer.value.get<std::string>().substr(0, c.text.size()), c.text) << answer;
  }
  // Every case was refused before anything was sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpService, AConnectTimeOutEndsTheRequest) {
  // A listener whose accept queue is full: further connections are never completed.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The listener is bound to port 0, so the kernel picks a port, read back by getsockname. With a
  // backlog of 0, four non-blocking connects fill the queue, and the fetch's own connection is
  // never completed.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  // The 300 ms connect timeout ends the send with a timeout error.
  auto f = fetch({{"url", url}, {"connectTimeout", 300}});
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().starts_with("http.fetch_send: error sending request for url (" + url + "): ")) << f.error();
  // "imeout" matches both "Timeout" and "timeout".
  EXPECT_NE(f.error().find("imeout"), std::string::npos) << f.error();
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(HttpService, CancelBeforeAndDuringTheResponse) {
  // Before it is sent: the send answers the cancellation.
  auto early = request({{"url", server.url("/echo")}});
  // Cancelled before the send, the request's fetch_send rejects with the cancellation.
  EXPECT_EQ(call("fetch_cancel", {{"rid", early}}), test_support::resolved(nullptr));
  EXPECT_EQ(call("fetch_send", {{"rid", early}}), test_support::rejected("http.fetch_send: the request was cancelled"));

  // Between fetch and fetch_send, once the request went out and its answer has likely come:
  // the send still answers the cancellation, not the response.
  auto answered = request({{"url", server.url("/headers")}});
  // Even after the server has answered, a cancel before fetch_send takes precedence over the
  // response.
  ASSERT_TRUE(eventually([&] { return received(server, "/headers") == 1; }));
  EXPECT_EQ(call("fetch_cancel", {{"rid", answered}}), test_support::resolved(nullptr));
  EXPECT_EQ(call("fetch_send", {{"rid", answered}}), test_support::rejected("http.fetch_send: the request was cancelled"));

  // While the server holds the response.
  auto held = request({{"url", server.url("/held")}});
  // This send is started without waiting, because /held answers only once the gate opens.
  test_support::RecordedCall sending("plugin:http|fetch_send", json{{"rid", held}}, app);
  ASSERT_TRUE(service->handle_command("fetch_send", std::move(sending.call)));
  // Once the server has the request, cancel it.
  ASSERT_TRUE(eventually([&] { return received(server, "/held") > 0; }));
  // Exactly one /held request arrived, so the cancel below acts on a request the server is
  // holding.
  ASSERT_EQ(received(server, "/held"), 1u);
  EXPECT_EQ(call("fetch_cancel", {{"rid", held}}), test_support::resolved(nullptr));
  // The pending send settles with the cancellation, not with the late answer.
  EXPECT_EQ(sending.wait_answer(), test_support::rejected("http.fetch_send: the request was cancelled"));
  // A request answered is no longer a request.
  EXPECT_FALSE(call("fetch_send", {{"rid", held}}).ok);

  // During the body: the page stops reading; a read then finds the body gone.
  auto body_rid = request({{"url", server.url("/held-body")}});
  // /held-body sends 1000 bytes and then waits, so the first read has bytes while the rest are
  // still missing.
  auto head = call("fetch_send", {{"rid", body_rid}});
  ASSERT_TRUE(head.ok) << head;
  auto first = call("fetch_read_body", {{"rid", head.value["rid"]}});
  ASSERT_TRUE(first.bytes);
  EXPECT_EQ(call("fetch_cancel_body", {{"rid", head.value["rid"]}}), test_support::resolved(nullptr));
  EXPECT_FALSE(call("fetch_read_body", {{"rid", head.value["rid"]}}).ok);
  // Opening the gate releases the two held handlers so the server can shut down.
  gate.open();
}

TEST_F(HttpService, TwentyRequestsAtOnce) {
  std::vector<json> rids;
  // Request i carries i + 1 copies of the letter 'a' + i; for example i = 2 sends "ccc". All 20
  // bodies differ.
  for (int i = 0; i < 20; ++i) rids.push_back(request({{"method", "POST"}, {"url", server.url("/echo")},
                                                       {"data", json::binary(std::vector<std::uint8_t>(i + 1, 'a' + i))}}));
  std::vector<std::unique_ptr<test_support::RecordedCall>> sends;
  for (const auto& rid : rids) {
    sends.push_back(std::make_unique<test_support::RecordedCall>("plugin:http|fetch_send", json{{"rid", rid}}, app));
    // All sends are issued before any answer is awaited, so the 20 requests are in flight at once.
    ASSERT_TRUE(service->handle_command("fetch_send", std::move(sends.back()->call)));
  }
  for (int i = 0; i < 20; ++i) {
    auto head = sends[i]->wait_answer();
    ASSERT_TRUE(head && head->ok) << i;
    auto f = read_body(head->value);
    // The answers are matched to requests by index, so each body must come back to the send that
    // asked for it.
    EXPECT_EQ(f.body, std::string(i + 1, 'a' + i));
  }
}

TEST(HttpServiceConnections, AreReusedBetweenRequests) {
  // A server that keeps connections open, so a reused connection shows up as the same connection
  // id.
  LoopbackServer server(
      [](const HttpRequest&, Connection& c) { c.send(response_head(200, {{"Content-Length", "2"}}) + "ok"); },
      /*keep_alive=*/true);
  static const auto ctx = context::build_context({});
  std::vector<const shell::ScopeValue*> allow;
  // The same static-context pattern as the fixture: the pointers must stay valid for as long as
  // the service uses them.
  for (const auto& v : ctx.gate.resolved().grant_scopes.at(1).allow) allow.push_back(&v);
  auto service = shell::make_http_service();
  auto app = std::make_shared<shell::App>();
  auto call = [&](std::string_view command, json args) {
    test_support::RecordedCall recorded("plugin:http|" + std::string(command), std::move(args), app);
    recorded.call.scope_allow = allow;
    EXPECT_TRUE(service->handle_command(command, std::move(recorded.call)));
    return recorded.wait_answer().value_or(Answer{});
  };
  for (int i = 0; i < 3; ++i) {
    auto rid = call("fetch", {{"method", "GET"}, {"url", server.url("/")}});
    auto head = call("fetch_send", {{"rid", rid.value}});
    ASSERT_TRUE(head.ok) << head;
    auto body = call("fetch_read_body", {{"rid", head.value["rid"]}});
    ASSERT_TRUE(body.bytes);
    // Reading on until the null end drains the body, before the next request is made.
    EXPECT_EQ(call("fetch_read_body", {{"rid", head.value["rid"]}}), test_support::resolved(nullptr));
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // All three requests arrived on the first request's connection.
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  EXPECT_EQ(seen[2].connection, seen[0].connection);
}

TEST_F(HttpService, TheFirstFetchLoadsTheHttpLibraryOffTheMainThread) {
  // The test's thread is the main thread: loading the library there would end the process.
  shell::mark_main_thread();
  auto f = fetch({{"url", server.url("/echo")}});
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->status, 200);
}

TEST_F(HttpService, ABodyThatInflatesFarIsReadInPiecesAsItIsDecoded) {
  // 16 MiB of zeros in about 16 KB: decoded a piece at a time, each within the stream's bound.
  auto rid = request({{"url", server.url("/zeros-gzip")}});
  auto head = call("fetch_send", {{"rid", rid}});
  ASSERT_TRUE(head.ok) << head;
  // A coded body is never sent inline, since its decoded size cannot be known from the head.
  EXPECT_FALSE(head.value.contains("body")) << "a coded body went whole with the head";
  std::size_t total = 0, reads = 0, largest = 0;
  for (;;) {
    auto piece = call("fetch_read_body", {{"rid", head.value["rid"]}});
    ASSERT_TRUE(piece.ok) << piece;
    if (!piece.bytes) break;
    ASSERT_TRUE(std::all_of(piece.bytes->begin(), piece.bytes->end(), [](auto b) { return b == 0; }));
    total += piece.bytes->size();
    largest = std::max(largest, piece.bytes->size());
    ++reads;
  }
  EXPECT_EQ(total, std::size_t{16} << 20);
  // 16 MiB of zeros in pieces of at most 1 MiB takes at least 16 reads. Every byte is checked to
  // be zero.
  EXPECT_LE(largest, std::size_t{1} << 20);
  EXPECT_GE(reads, 16u);

  // Codings one over the other past the bound: the body says why it cannot be read.
  auto many = fetch({{"url", server.url("/codings")}});
  // The five-coding route fails only when the body is read; the head itself is still delivered.
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->body_error, "http.fetch_read_body: error reading the body of " + server.url("/codings") +
                                  ": the response names more than 4 content codings");
}

TEST_F(HttpService, AResponseHeadPastItsBoundIsRefusedByName) {
  const std::string too_large = "the response head is larger than 65536 bytes";
  // The test's text must match the service's own, so the comparison below checks the exact
  // message.
  ASSERT_EQ(shell::response_head_too_large_text(), too_large);
  auto at_bound = fetch({{"url", server.url("/head/65536")}});
  ASSERT_TRUE(at_bound) << at_bound.error();
  // A head of exactly 65536 bytes is accepted, and its two-byte body is read.
  EXPECT_EQ(at_bound->body, "ok");
  for (const std::string path : {"/head/65537", "/endless-line"}) {
    auto past = fetch({{"url", server.url(path)}});
    ASSERT_FALSE(past) << path;
    EXPECT_EQ(past.error(), "http.fetch_send: error sending request for url (" + server.url(path) + "): " + too_large);
  }
  // /endless-line is still held, and opening the gate lets its handler return.
  gate.open();
}

TEST_F(HttpService, CredentialsAndCookiesDoNotFollowARedirectToAnotherOrigin) {
  // The three credential headers must be dropped on a cross-origin hop. X-Other must be kept on
  // both hops.
  const json headers = json::array({{"Authorization", "Basic dTpw"}, {"Cookie", "session=1"},
                                    {"Proxy-Authorization", "Basic cDpw"}, {"X-Other", "kept"}});
  struct Case {
    std::string path;
    bool other_origin;
  };
  for (const auto& c : {Case{"/redirect/307//echo", false}, Case{"/to-other-origin", true}}) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(fetch({{"url", server.url(c.path)}, {"headers", headers}}));
    const auto last = server.requests().back();
    ASSERT_EQ(last.target, "/echo");
    for (const std::string name : {"authorization", "cookie", "proxy-authorization"})
      EXPECT_EQ(last.header(name) == "<none>", c.other_origin) << name << ": " << last.header(name);
    EXPECT_EQ(last.header("x-other"), "kept");
  }
}

TEST_F(HttpService, AnUploadIsTakenOnlyAsFastAsTheServerReads) {
  // A server that takes the connection and never reads: the page's pieces are taken only while
  // what waits to be sent stays within the bound (with what the socket buffers hold).
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes connections to this listener, but nothing ever accepts or reads them, so
  // only the socket buffers take what is sent.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/sink";

  // 64 pieces of 1 MiB, a 64 MiB body, far more than the socket buffers and the service's bound
  // together can hold.
  constexpr std::size_t piece = 1 << 20, pieces = 64;
  auto u = start_upload(*service, app, allow, url, piece * pieces, std::vector<std::uint8_t>(piece, 'u'));
  std::size_t taken = 1;
  // Each further piece is offered and waited for up to 3 s. The first one not taken ends the loop,
  // and `taken` counts the pieces accepted.
  for (; taken < pieces; ++taken) {
    auto took = std::make_shared<std::promise<void>>();
    u.channel->offer(std::vector<std::uint8_t>(piece, 'u'), [took](std::string) { took->set_value(); });
    // Not taken within a while: held back. (On a slow machine this stops early, which only
    // makes the bound below easier to meet.)
    if (took->get_future().wait_for(std::chrono::seconds(3)) != std::future_status::ready) break;
  }
  // Fewer than 24 of the 64 MiB accepted shows the body was held back while the server read
  // nothing.
  EXPECT_LT(taken, 24u) << "the body was taken faster than the server read it";
  // The page goes while its body waits for the server: the call settles, its request ended.
  app->resources->close_document("main", "doc-1");
  u.channel->fail("the page went");
  auto made = u.fetching->wait_answer();
  ASSERT_TRUE(made);
  ::close(listener);
}

TEST_F(HttpService, ABodyIsSentAgainOnA307OnlyWithinTheResendBound) {
  const std::size_t bound = shell::max_resend_body;
  // Exactly the bound is resent after the 307, while one byte more is refused.
  for (const std::size_t size : {bound, bound + 1}) {
    SCOPED_TRACE(size);
    const std::string path = "/redirect/307//echo";
    // The body is offered in two halves. For an odd size the second half gets the extra byte.
    auto u = start_upload(*service, app, allow, server.url(path), size, std::vector<std::uint8_t>(size / 2, 'r'));
    u.channel->offer(std::vector<std::uint8_t>(size - size / 2, 's'), [](std::string) {});
    auto made = u.fetching->wait_answer();
    ASSERT_TRUE(made && made->ok);
    auto head = call("fetch_send", {{"rid", made->value}});
    if (size <= bound) {
      ASSERT_TRUE(head.ok) << head;
      EXPECT_EQ(read_body(head.value).body.size(), size);
    } else {
      // Over the bound, the rejection states both the body's size and the bound.
      EXPECT_EQ(head, test_support::rejected("http.fetch_send: error following redirect for url (" + server.url(path) +
                                             "): the body of " + std::to_string(size) +
                                             " bytes cannot be sent again: only bodies of up to " +
                                             std::to_string(bound) + " bytes are kept for a 307 or 308 redirect"));
    }
  }
}

}  // namespace
