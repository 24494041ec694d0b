// The asynchronous commands as the dispatcher starts them: a page call in, one answer out.

#include "src/command/cmds.hpp"

#include "tests/support/fake_default_handler.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/recorded_call.hpp"
#include "shell/core/calls/events.hpp"
#include "shell/core/lifetime/task_runner.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>

namespace cmds = brenvolt_lib::command::cmds;
namespace fs = std::filesystem;
using dovrin_test::Connection;
using dovrin_test::HttpRequest;
using dovrin_test::LoopbackServer;
using dovrin_test::response_head;
using nlohmann::json;

namespace {

using test_support::Answer;
using test_support::RecordedCall;
using test_support::rejected;
using test_support::resolved;

using Task = asio::awaitable<void> (*)(shell::PageCall);

// Wraps the command name, arguments and optional app in a recorded call, drives the task to its
// end, then returns the one answer recorded for it, which is what a page would receive.
Answer run(Task task, std::string command, shell::CallArguments args, shell::AppHandle app = nullptr) {
  RecordedCall rc(std::move(command), std::move(args), std::move(app));
  // The call is moved into the task, so rc keeps only the recording side.
  shell::run_to_completion(task(std::move(rc.call)));
  return rc.only_answer();
}

// --- run_command ---

Answer run_command(json args) { return run(&cmds::run_command, "run_command", std::move(args)); }

// A zero exit status resolves with standard output; a non-zero exit or a kill signal rejects with
// standard error, and the other stream is dropped. Invalid UTF-8 is replaced rather than failing:
// the two stray bytes give two replacement sequences, and the truncated start of a three-byte
// sequence gives one. A NUL inside the command text is rejected with its own message.
TEST(RunCommand, AnswersWithStandardOutputOrRejectsWithStandardError) {
  const struct {
    std::string command;
    Answer answer;
  } cases[] = {
      {"echo hello", resolved("hello\n")},
      {"", resolved("")},
      {"echo ignored >&2", resolved("")},
      {"echo out; echo err >&2; exit 2", rejected("err\n")},
      {"echo only-out; exit 1", rejected("")},
      {"echo before >&2; kill -9 $$", rejected("before\n")},
      {"printf 'ok\\200\\377done'", resolved("ok\xEF\xBF\xBD\xEF\xBF\xBD" "done")},
      {"printf 'bad\\342\\202' >&2; exit 5", rejected("bad\xEF\xBF\xBD")},
      {std::string("echo a\0b", 8), rejected("nul byte found in provided data")},
  };
  // The last check passes extra keys such as app and still gets the output, so unknown keys are
  // ignored.
  for (const auto& c : cases) EXPECT_EQ(run_command({{"command", c.command}}), c.answer) << c.command;
  EXPECT_EQ(run_command({{"command", "echo x"}, {"app", 1}, {"other", "y"}}), resolved("x\n"));
}

// An empty object, an array and a key differing only in case all read as the command key missing.
// A wrong type names the type and value found, and a bytes payload is refused with its own text;
// every message carries the same prefix.
TEST(RunCommand, ArgumentRejections) {
  const std::string pre = "invalid args `command` for command `run_command`: ";
  const struct {
    shell::CallArguments args;
    std::string text;
  } cases[] = {
      {json::object(), pre + "command run_command missing required key command"},
      {json::array({"echo"}), pre + "command run_command missing required key command"},
      {json{{"Command", "echo"}}, pre + "command run_command missing required key command"},
      {json{{"command", 5}}, pre + "invalid type: integer `5`, expected a string"},
      {json{{"command", nullptr}}, pre + "invalid type: null, expected a string"},
      {std::vector<std::uint8_t>{1, 2}, pre + "command run_command expected a value for key command but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(&cmds::run_command, "run_command", c.args), rejected(c.text)) << c.text;
}

TEST(RunCommand, OutputBeyondTheBoundIsRejectedWithTheBound) {
  // The shell runs to its end all the same: the file it writes afterwards exists.
  const fs::path marker = fs::temp_directory_path() / ("dovrin-bound-" + std::to_string(::getpid()));
  // captured_output_limit + 1 bytes is the smallest output that crosses the bound.
  const std::string more = "head -c " + std::to_string(cmds::captured_output_limit + 1) + " /dev/zero";
  EXPECT_EQ(run_command({{"command", more + "; touch " + marker.string()}}),
            rejected("standard output of the command is larger than 64 MiB"));
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);
  // Standard error has a bound and a message of its own; exit 1 makes it the stream that is
  // reported.
  EXPECT_EQ(run_command({{"command", more + " >&2; exit 1"}}),
            rejected("standard error of the command is larger than 64 MiB"));
  // Exactly at the bound is still answered.
  auto at = run_command({{"command", "head -c " + std::to_string(cmds::captured_output_limit) + " /dev/zero"}});
  EXPECT_TRUE(at.ok);
  // The full size shows that output exactly at the bound comes back untruncated.
  EXPECT_EQ(at.value.get<std::string>().size(), cmds::captured_output_limit);
}

// --- open_url ---

class OpenUrl : public ::testing::Test {
 protected:
  // Each test gets its own handler as a fixture member; its log, exit status and ran() state drive
  // the checks below.
  dovrin_test::FakeDefaultHandler handler;
};

TEST_F(OpenUrl, HandsTheAddressToTheDefaultHandlerAndAnswersNullOnceItExited) {
  EXPECT_EQ(run(&cmds::open_url, "open_url", json{{"url", "https://example.com/?a=1"}, {"app", 3}}), resolved(nullptr));
  // The whole log is compared, so the address must reach the handler unchanged, query included,
  // while the app key plays no part.
  EXPECT_EQ(handler.log(), "1\nhttps://example.com/?a=1\n/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(run(&cmds::open_url, "open_url", json{{"url", ""}}), resolved(nullptr));
  // An empty address is not refused: it is passed on as an empty line and still answered with
  // null.
  EXPECT_EQ(handler.log(), "1\n\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(OpenUrl, Rejections) {
  const std::string pre = "invalid args `url` for command `open_url`: ";
  EXPECT_EQ(run(&cmds::open_url, "open_url", json::object()),
            rejected(pre + "command open_url missing required key url"));
  EXPECT_EQ(run(&cmds::open_url, "open_url", json{{"url", true}}),
            rejected(pre + "invalid type: boolean `true`, expected a string"));
  // Argument errors stop the call before the handler is ever started.
  EXPECT_FALSE(handler.ran());

  // A non-zero launcher exit status rejects the call with a message quoting the address and the
  // status.
  handler.exit_with(3);
  EXPECT_EQ(run(&cmds::open_url, "open_url", json{{"url", "x:y"}}),
            rejected(R"(Launcher "xdg-open" "x:y" failed with exit status: 3)"));
}

// --- download_file ---

std::string pattern_body(std::size_t n) {
  std::string s(n, '\0');
  // i * 131 % 251 varies the bytes so a dropped or misplaced chunk changes the content; for i = 2,
  // 262 % 251 = 11.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
  return s;
}

// Each test gets a fresh folder named by process id and test name, and an app whose broadcaster
// collects every download_progress payload. A loopback server answers by request target.
class DownloadFile : public ::testing::Test {
 protected:
  // It is static so the server lambda, which captures nothing, can reach it, and it is built once
  // for all tests.
  static inline const std::string big = pattern_body(3 * 1024 * 1024 + 17);

  fs::path dir = fs::temp_directory_path() / ("dovrin-download-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  shell::AppHandle app = std::make_shared<shell::App>();
  // Listener callbacks may run off the test thread, so pushes to events are guarded.
  std::mutex events_mutex;
  std::vector<json> events;

  // Routes cover a sized body, a chunked body of 3 + 4 bytes with no length, an empty body, and a
  // 404 that has a body. Another promises 1000000 bytes but sends only 20000, and everything else
  // gets a 500.
  LoopbackServer server{[](const HttpRequest& req, Connection& c) {
    const std::string& t = req.target;
    if (t == "/files/report.pdf") {
      c.send(response_head(200, {{"Content-Length", std::to_string(big.size())}}));
      c.send(big);
    } else if (t == "/chunked/data.bin") {
      c.send(response_head(200, {{"Transfer-Encoding", "chunked"}}));
      c.send("3\r\nabc\r\n");
      c.send("4\r\ndefg\r\n0\r\n\r\n");
    } else if (t == "/empty/") {
      c.send(response_head(200, {{"Content-Length", "0"}}));
    } else if (t == "/missing/page.html") {
      c.send(response_head(404, {{"Content-Length", "9"}}) + "not found");
    } else if (t == "/broken/part.bin") {
      c.send(response_head(200, {{"Content-Length", "1000000"}}));
      // The response ends after 20000 of the 1000000 promised bytes, so the body breaks off.
      c.send(std::string(20000, 'p'));
    } else {
      c.send(response_head(500, {{"Content-Length", "0"}}));
    }
  }};

  void SetUp() override {
    // Clearing the folder first stops leftovers of an earlier run from taking names.
    fs::remove_all(dir);
    fs::create_directories(dir);
    app->events = std::make_shared<shell::EventBroadcaster>();
    // Payloads are parsed so the checks compare fields rather than raw text; ASSERT stops the test
    // if the listener cannot be registered.
    ASSERT_TRUE(app->events->listen("download_progress", [this](std::uint64_t, const std::string& payload) {
      std::lock_guard lock(events_mutex);
      events.push_back(json::parse(payload));
    }));
  }
  void TearDown() override { fs::remove_all(dir); }

  json args(std::string path, std::string file_id = "f1") {
    return {{"url", server.url(path)}, {"savePath", dir.string()}, {"fileId", std::move(file_id)}};
  }
  // Runs one download and returns its answer; `printed` gets what it wrote on standard output.
  Answer download(shell::CallArguments arguments, std::string* printed = nullptr) {
    ::testing::internal::CaptureStdout();
    // Standard output is captured around the whole call because the download prints its chosen
    // path there.
    auto answer = run(&cmds::download_file, "download_file", std::move(arguments), app);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return answer;
  }
  std::string content(const std::string& name) {
    std::stringstream s;
    // The file is read in binary mode so the patterned bytes compare exactly.
    s << std::ifstream(dir / name, std::ios::binary).rdbuf();
    return s.str();
  }
};

TEST_F(DownloadFile, WritesTheBodyPrintsThePathAndReportsEachChunk) {
  std::string printed;
  EXPECT_EQ(download(args("/files/report.pdf", "id-7"), &printed), resolved(nullptr));
  EXPECT_EQ(printed, "save_path: " + (dir / "report.pdf").string() + "\n");
  EXPECT_TRUE(content("report.pdf") == big);
  // More than one event shows progress is reported per chunk rather than once at the end.
  ASSERT_GT(events.size(), 1u);
  std::uint64_t last = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.size(), 3u);
    EXPECT_EQ(e["fileId"], "id-7");
    EXPECT_EQ(e["total"], big.size());
    // downloaded grows strictly with each event, while total stays at the Content-Length.
    EXPECT_GT(e["downloaded"].get<std::uint64_t>(), last);
    last = e["downloaded"];
  }
  EXPECT_EQ(last, big.size());

  // The name is taken now: the next download gets the first free number.
  events.clear();
  EXPECT_EQ(download(args("/files/report.pdf"), &printed), resolved(nullptr));
  EXPECT_EQ(printed, "save_path: " + (dir / "report1.pdf").string() + "\n");
  EXPECT_TRUE(content("report1.pdf") == big);
}

TEST_F(DownloadFile, ChunkedEmptyAndErrorStatusBodies) {
  EXPECT_EQ(download(args("/chunked/data.bin")), resolved(nullptr));
  EXPECT_EQ(content("data.bin"), "abcdefg");
  ASSERT_FALSE(events.empty());
  // With no Content-Length, every event reports a total of 0, while downloaded still reaches 3 + 4
  // = 7.
  for (const auto& e : events) EXPECT_EQ(e["total"], 0);
  EXPECT_EQ(events.back()["downloaded"], 7);

  events.clear();
  std::string printed;
  EXPECT_EQ(download(args("/empty/"), &printed), resolved(nullptr));
  // "/empty/" ends in a slash, so the file is named "download". The empty body creates the file
  // but sends no event, so events come only with bytes.
  EXPECT_EQ(printed, "save_path: " + (dir / "download").string() + "\n");
  EXPECT_TRUE(fs::exists(dir / "download"));
  EXPECT_EQ(fs::file_size(dir / "download"), 0u);
  EXPECT_TRUE(events.empty());

  // A 404 is not an error: its body is saved like any other.
  EXPECT_EQ(download(args("/missing/page.html")), resolved(nullptr));
  EXPECT_EQ(content("page.html"), "not found");
}

TEST_F(DownloadFile, BodyThatBreaksOffKeepsItsChunksAndRejects) {
  std::string printed;
  // The path is printed and the 20000 bytes are written before the break is noticed, so the call
  // rejects but the partial file stays.
  EXPECT_EQ(download(args("/broken/part.bin"), &printed), rejected("error decoding response body"));
  EXPECT_EQ(printed, "save_path: " + (dir / "part.bin").string() + "\n");
  EXPECT_EQ(content("part.bin"), std::string(20000, 'p'));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["downloaded"], 20000);
  // The last event keeps the promised total, not the received size.
  EXPECT_EQ(events.back()["total"], 1000000);
}

// An unusable address and a missing folder fail before any file exists, so nothing is printed, no
// event is sent and the folder stays empty.
TEST_F(DownloadFile, FailuresBeforeTheFileLeaveNothingBehind) {
  std::string printed;
  const struct {
    json arguments;
    std::string text;
  } cases[] = {
      {json{{"url", "not a url"}, {"savePath", dir.string()}, {"fileId", "a"}}, "builder error"},
      {json{{"url", "ftp://127.0.0.1/x.bin"}, {"savePath", dir.string()}, {"fileId", "a"}},
       "builder error for url (ftp://127.0.0.1/x.bin)"},
      {json{{"url", server.url("/files/report.pdf")}, {"savePath", (dir / "absent").string()}, {"fileId", "a"}},
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download(c.arguments, &printed), rejected(c.text));
    EXPECT_EQ(printed, "");
  }
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(events.empty());
}

// Keys are read in the order url, savePath, fileId, and the first failure wins: with url null and
// savePath 1.5, url is the one reported.
TEST_F(DownloadFile, ArgumentsAreTakenInOrderAndTheFirstBadOneIsReported) {
  const struct {
    shell::CallArguments arguments;
    std::string text;
  } cases[] = {
      {json{{"savePath", ""}, {"fileId", ""}},
       "invalid args `url` for command `download_file`: command download_file missing required key url"},
      {json{{"url", "x"}},
       "invalid args `savePath` for command `download_file`: command download_file missing required key savePath"},
      {json{{"url", "x"}, {"savePath", ""}, {"fileId", 5}},
       "invalid args `fileId` for command `download_file`: invalid type: integer `5`, expected a string"},
      {json{{"url", nullptr}, {"savePath", 1.5}},
       "invalid args `url` for command `download_file`: invalid type: null, expected a string"},
      {std::vector<std::uint8_t>{7},
       "invalid args `url` for command `download_file`: command download_file expected a value for key url but "
       "the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(download(c.arguments), rejected(c.text));
  // Argument errors stop every call before a request reaches the server.
  EXPECT_TRUE(server.requests().empty());
}

// Standard output that takes nothing: a pipe whose reader has gone counts as closed (SIGPIPE is
// ignored in the application) and the download goes on; any other failure rejects and keeps the
// empty file.
TEST_F(DownloadFile, StandardOutputThatTakesNoLine) {
  // Ignoring SIGPIPE makes a write to the reader-less pipe return an error instead of ending the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto broken_pipe = [] {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    return fds[1];
  };
  const struct {
    const char* what;
    std::function<int()> make_stdout;
    Answer answer;
    std::string content;
  } cases[] = {
      {"a pipe without reader", broken_pipe, resolved(nullptr), "abcdefg"},
      {"a full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
       rejected("failed printing to stdout: No space left on device (os error 28)"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "data.bin");
    events.clear();
    // Flushing first keeps output buffered for the real standard output from landing in the test
    // descriptor.
    std::fflush(stdout);
    // The saved copy restores the real standard output after the call.
    const int saved = ::dup(STDOUT_FILENO);
    const int fd = c.make_stdout();
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    auto answer = run(&cmds::download_file, "download_file", args("/chunked/data.bin"), app);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(content("data.bin"), c.content);
    EXPECT_TRUE(fs::exists(dir / "data.bin"));
    // The path line is printed after the file is created and before any byte is written. A failed
    // print therefore leaves an empty file and no events, while the broken pipe lets all 7 bytes
    // through.
    EXPECT_EQ(events.empty(), c.content.empty());
  }
}

// A line break in the name cut from the address would split the line in two.
TEST_F(DownloadFile, ANameWithALineBreakStillGivesOneLine) {
  std::string printed;
  EXPECT_EQ(download(json{{"url", server.url("/names/") + "two\nlines.bin"}, {"savePath", dir.string()},
                          {"fileId", "n"}},
                     &printed),
            resolved(nullptr));
  // The newline becomes an underscore, both in the file name and in the printed path.
  EXPECT_EQ(printed, "save_path: " + (dir / "two_lines.bin").string() + "\n");
  EXPECT_TRUE(fs::exists(dir / "two_lines.bin"));
}

TEST_F(DownloadFile, FileIdReachesListenersUnchanged) {
  // The id holds a quote, backslash, newline, control byte and non-ASCII text; after the payload's
  // round trip it must come back as given.
  const std::string id = "q\"b\\s\nl\x01 \xE2\x80\xA8 \xC3\xA9";
  EXPECT_EQ(download(args("/chunked/data.bin", id)), resolved(nullptr));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["fileId"], id);
}

TEST_F(DownloadFile, EmptySavePathGoesToTheDownloadFolder) {
  // HOME points at the test folder and XDG_CONFIG_HOME at an absent one, so the download folder
  // falls back to HOME/Downloads. Both are restored before the checks.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "no-config").c_str(), 1);
  fs::create_directories(dir / "Downloads");
  std::string printed;
  auto answer = download(json{{"url", server.url("/chunked/data.bin")}, {"savePath", ""}, {"fileId", ""}}, &printed);
  ::setenv("HOME", old_home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(answer, resolved(nullptr));
  EXPECT_EQ(printed, "save_path: " + (dir / "Downloads" / "data.bin").string() + "\n");
  EXPECT_EQ(content("Downloads/data.bin"), "abcdefg");
  EXPECT_EQ(events.front()["fileId"], "");
}

// The && operator runs both downloads together, so they pick the same name at about the same time;
// file creation must still give each a file of its own.
TEST_F(DownloadFile, ConcurrentDownloadsOfOneNameGetFilesOfTheirOwn) {
  using namespace asio::experimental::awaitable_operators;
  // The recorded calls live outside the coroutine, so their answers can be read after it ends.
  RecordedCall a("download_file", args("/files/report.pdf", "a"), app);
  RecordedCall b("download_file", args("/files/report.pdf", "b"), app);
  ::testing::internal::CaptureStdout();
  shell::run_to_completion([&]() -> asio::awaitable<void> {
    co_await (cmds::download_file(std::move(a.call)) && cmds::download_file(std::move(b.call)));
  }());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(a.only_answer(), resolved(nullptr));
  EXPECT_EQ(b.only_answer(), resolved(nullptr));
  EXPECT_TRUE(content("report.pdf") == big);
  EXPECT_TRUE(content("report1.pdf") == big);
  EXPECT_THAT(printed, ::testing::HasSubstr("save_path: " + (dir / "report.pdf").string() + "\n"));
  EXPECT_THAT(printed, ::testing::HasSubstr("save_path: " + (dir / "report1.pdf").string() + "\n"));
  // Each download's events carry its own id and end at the whole size.
  for (const std::string id : {"a", "b"}) {
    std::uint64_t last = 0;
    // Events of both downloads share one vector, so only the last one of each id is kept.
    for (const auto& e : events)
      if (e["fileId"] == id) last = e["downloaded"];
    EXPECT_EQ(last, big.size()) << id;
  }
}

}  // namespace
