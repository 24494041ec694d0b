/*
 * Checks the command module's synchronous helpers directly, with no page call involved except in
 * the last test. The helpers covered are environment lookup and its error texts, the folder of the
 * running executable, splitting off a path's parent, finding a free loopback port, and the compact
 * JSON text of a download-progress event. Each case compares the helper's result, or its error
 * text, with an exact expected value. The last test also answers a page call with the same text,
 * so the event's fileId and a page answer can be checked for identical JSON string output.
 */
#include "src/command/cmds.hpp"

#include "tests/support/recorded_call.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace cmds = brenvolt_lib::command::cmds;

namespace {

// Each value is set with overwrite on and read straight back. Surrounding whitespace, a trailing
// newline, quotes, a backslash and multibyte text all survive untouched, and an empty value counts
// as found rather than as unset.
TEST(GetEnvVar, ValuesComeBackByteForByte) {
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"DOVRIN_TEST_EMPTY", ""},
      {"DOVRIN_TEST_SPACES", "  padded value \t\n"},
      {"DOVRIN_TEST_MARKS", "e\xCC\x81 \xC2\xA0 \xF0\x9F\x98\x80 'q' \"dq\" \\"},
  };
  for (const auto& c : cases) {
    ::setenv(c.name, c.value.c_str(), 1);
    EXPECT_EQ(cmds::get_env_var(c.name), c.value) << c.name;
  }
}

TEST(GetEnvVar, FailureTexts) {
  ::unsetenv("DOVRIN_TEST_UNSET");
  ::setenv("DOVRIN_TEST_NUL", "set", 1);
  const std::string prefix = "environment variable was not valid unicode: ";
  const struct {
    std::string name;
    const char* value;  // set before the call unless null
    std::string text;
  } cases[] = {
      {"DOVRIN_TEST_UNSET", nullptr, "environment variable not found"},
      {std::string("DOVRIN_TEST_NUL\0", 16), nullptr, "environment variable not found"},
      {"DOVRIN_TEST_BAD1", "fo\x80", prefix + R"("fo\x80")"},
      {"DOVRIN_TEST_BAD2", "\t\"'\xFF", prefix + R"("\t\"'\xFF")"},
      {"DOVRIN_TEST_BAD3", "e\xCC\x81\xC2\xA0\xE0\x80", prefix + R"("e\u{301}\u{a0}\xE0\x80")"},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv(c.name.c_str(), c.value, 1);
    auto r = cmds::get_env_var(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
}

TEST(GetExeDir, FolderOfTheRunningExecutable) {
  char buf[PATH_MAX];
  // readlink does not NUL-terminate, so only the first n bytes of buf form the path.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::filesystem::path exe(std::string(buf, static_cast<std::size_t>(n)));
  EXPECT_EQ(cmds::get_exe_dir(), exe.parent_path().string());
  // Two calls must agree, so repeated lookups are stable.
  EXPECT_EQ(cmds::get_exe_dir(), cmds::get_exe_dir());
}

// Trailing separators are dropped together with the last component, while doubled inner separators
// and ".." stay as written. A bare name has the empty parent, while "/" and the empty path have no
// parent at all.
TEST(ParentFolder, DropsTheLastComponentAndItsSeparators) {
  const struct {
    const char* path;
    std::optional<std::string> parent;
  } cases[] = {
      {"/opt/app/bin/tool", "/opt/app/bin"},
      {"/tool", "/"},
      {"tool", ""},
      {"/opt//bin//tool", "/opt//bin"},
      {"/opt/bin/", "/opt"},
      {"/opt/../bin/tool", "/opt/../bin"},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cmds::parent_folder(c.path), c.parent) << c.path;
}

// The port must already be released when find_port returns. A connect to it fails because nothing
// listens there, and a fresh socket can bind it; SO_REUSEADDR keeps leftover socket state from
// blocking that bind.
TEST(FindPort, AFreeLoopbackPortThatIsReleasedAgain) {
  auto port = cmds::find_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, 0);
  // Nothing listens there any more, and a new listener can take it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(*port);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  const int again = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(again);
}

TEST(DownloadProgressPayload, CompactWithKeysInFieldOrder) {
  const struct {
    cmds::DownloadProgress p;
    std::string text;
  } cases[] = {
      {{"x", 512, 0}, R"({"fileId":"x","downloaded":512,"total":0})"},
      {{"", 0, 0}, R"({"fileId":"","downloaded":0,"total":0})"},
      {{"a\"b\\c\nd\x01" "e/\x7f", 1, 2}, R"({"fileId":"a\"b\\c\nd\u0001e/)" "\x7f" R"(","downloaded":1,"total":2})"},
      {{"\b\f\r\t\x1f", 3, 4}, R"({"fileId":"\b\f\r\t\u001f","downloaded":3,"total":4})"},
      {{"\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9", UINT64_MAX, UINT64_MAX},
       "{\"fileId\":\"\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\",\"downloaded\":18446744073709551615,"
       "\"total\":18446744073709551615}"},
  };
  for (const auto& c : cases) {
    std::string out;
    cmds::write_payload(c.p, out);
    EXPECT_EQ(out, c.text);
  }
}

// The answer of a text and the file id in the payload are written by the one JSON string writer:
// escaped as JSON requires and nothing more, and a byte that is not UTF-8 (which a page's text
// never holds) replaced, so that a page reads either.
TEST(DownloadProgressPayload, WritesTextsAsAnswersDo) {
  // The last text holds a byte that is not UTF-8, which the final check follows up.
  const std::string texts[] = {"x", "", "q\"b\\c\nd\x01 / \x7f \xC3\xA9 \xE2\x80\xA8", "bad \xff end"};
  for (const auto& text : texts) {
    test_support::RecordedCall recorded;
    shell::answer_page_call(recorded.call, text);
    const std::string answer = recorded.only_answer().text;
    std::string payload;
    cmds::write_payload({text, 7, 9}, payload);
    EXPECT_EQ(payload, "{\"fileId\":" + answer + ",\"downloaded\":7,\"total\":9}");
  }
  std::string payload;
  cmds::write_payload({"bad \xff end", 0, 0}, payload);
  // The invalid byte is replaced, so the payload still parses and the field holds the replacement
  // sequence.
  EXPECT_EQ(nlohmann::json::parse(payload)["fileId"], "bad \xEF\xBF\xBD end");
}

}  // namespace
