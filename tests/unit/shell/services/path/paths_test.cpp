// The path service's functions on POSIX path texts, as tables of cases; docs/page-api.md shows
// the same cases to page authors.
#include "shell/services/path/paths.hpp"
#include "shell/services/builtin_services.hpp"

#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

namespace {

namespace paths = shell::paths;
using Parts = std::vector<std::string>;

struct OneArgCase {
  const char* path;
  const char* expected;
};

TEST(Paths, Basename) {
  const OneArgCase cases[] = {
      {"a/b", "b"}, {"a/b/", "b"}, {"/a//", "a"}, {"a", "a"}, {"a.txt", "a.txt"},
      {"/", ""},    {"//", ""},    {"", ""},       {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::basename(c.path), c.expected) << '"' << c.path << '"';
}

TEST(Paths, Dirname) {
  const OneArgCase cases[] = {
      {"/", "/"},    {"", "."},       {"a", "."},       {"a/", "."},    {".", "."},      {"..", "."},
      {"/a", "/"},   {"//a", "/"},    {"/a/b", "/a"},   {"/a/b/", "/a"}, {"a//b", "a"}, {"a/b/c", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::dirname(c.path), c.expected) << '"' << c.path << '"';
}

TEST(Paths, Extname) {
  const OneArgCase cases[] = {
      {".bashrc", ""},         {"a.tar.gz", ".gz"}, {"a.", "."},  {"a", ""},   {"..", ""},     {"...", ""},
      {"..bashrc", ".bashrc"}, {"dir.d/file", ""},  {"a.b/", ".b"}, {"/x/.hidden.txt", ".txt"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::extname(c.path), c.expected) << '"' << c.path << '"';
}

TEST(Paths, IsAbsolute) {
  const std::map<std::string, bool> cases = {
      {"/", true}, {"/a", true}, {"//a", true}, {"a", false}, {"", false}, {"./a", false}, {"~/a", false}};
  for (const auto& [path, expected] : cases) EXPECT_EQ(paths::is_absolute(path), expected) << '"' << path << '"';
}

TEST(Paths, Normalize) {
  const OneArgCase cases[] = {
      {"a/../../b", "../b"}, {"", "."},           {"/", "/"},        {"//a//b/", "/a/b/"}, {"/../a", "/a"},
      {"a/./b/.", "a/b"},    {"a/..", "."},       {"a/../", "./"},   {"./", "./"},         {"../../a", "../../a"},
      {"/a/b/../../..", "/"}, {"a/b/../c", "a/c"}, {"a/b/..//../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::normalize(c.path), c.expected) << '"' << c.path << '"';
}

struct PartsCase {
  Parts parts;
  const char* expected;
};

TEST(Paths, Join) {
  const PartsCase cases[] = {
      {{"a", "/b"}, "a/b"},      {{}, "."},           {{"", ""}, "."},         {{"a", "", "b"}, "a/b"},
      {{"/a", "../b"}, "/b"},    {{"a/", "b/"}, "a/b/"}, {{"/", "x"}, "/x"},    {{"a", "..", ".."}, ".."},
      {{"a", "./b", "c.txt"}, "a/b/c.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::join(c.parts), c.expected) << testing::PrintToString(c.parts);
}

TEST(Paths, ResolveAgainstAWorkingFolder) {
  const PartsCase cases[] = {
      {{"a"}, "/w/d/a"},        {{}, "/w/d"},         {{"/a", "b"}, "/a/b"},   {{"a", "/b", "c"}, "/b/c"},
      {{".."}, "/w"},           {{"/a/"}, "/a"},      {{"", ""}, "/w/d"},      {{"/.."}, "/"},
      {{"a", "/b", ""}, "/b"},  {{"../../../x"}, "/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paths::resolve(c.parts, "/w/d"), c.expected) << testing::PrintToString(c.parts);
}

// A page chooses the number of parts; the work must stay linear in it (a million parts once took
// minutes on the main thread).
TEST(Paths, ResolveAndJoinAMillionParts) {
  Parts parts(1'000'000, "p");
  parts[1] = "/r";
  parts.back() = "..";
  std::string expected = "/r";
  for (std::size_t i = 2; i + 2 < parts.size(); ++i) expected += "/p";
  EXPECT_EQ(paths::resolve(parts, "/w"), expected);
  EXPECT_EQ(paths::join(parts), "p" + expected);
}

TEST(Paths, ResolveUsesTheProcessWorkingFolder) {
  const auto cwd = paths::working_folder();
  ASSERT_TRUE(cwd) << cwd.error();
  EXPECT_EQ(*cwd, std::filesystem::current_path().string());
  const Parts parts = {"x", "y"};
  EXPECT_EQ(paths::resolve(parts, *cwd), (std::filesystem::current_path() / "x" / "y").string());
}

TEST(Paths, ResolveDirectory) {
  const auto env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  const auto folders = shell::xdg_folders("/home/ann", "com.example.app", env,
                                          std::string("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"));
  const std::string data = "/home/ann/.local/share/com.example.app";
  struct Case {
    std::string_view name;
    std::optional<std::string_view> path;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"appconfig", {}, "/home/ann/.config/com.example.app"},
      {"appdata", {}, data},
      {"applocaldata", {}, data},
      {"appcache", {}, "/home/ann/.cache/com.example.app"},
      {"applog", {}, data + "/logs"},
      {"home", {}, "/home/ann"},
      {"download", {}, "/home/ann/Downloads"},
      {"document", {}, "/home/ann/Docs"},
      {"temp", {}, "/tmp"},
      {"appdata", "store/x.json", data + "/store/x.json"},
      {"appdata", "", data},
      {"appdata", "a/../b/", data + "/b/"},
      {"appdata", "a/b/../../c", data + "/c"},
      {"appdata", "a/..", data},
      {"appdata", "..x/y", data + "/..x/y"},
      {"appdata", "../../../../../../etc/passwd",
       std::unexpected("the path ../../../../../../etc/passwd leads out of the appdata folder")},
      {"appdata", "..", std::unexpected("the path .. leads out of the appdata folder")},
      {"appcache", "a/../../com.example.app/x", "/home/ann/.cache/com.example.app/x"},
      {"appcache", "../com.example.app.old/x",
       std::unexpected("the path ../com.example.app.old/x leads out of the appcache folder")},
      {"home", "./a/../../", std::unexpected("the path ./a/../../ leads out of the home folder")},
      {"appdata", std::string_view("a\0b", 3), std::unexpected("file name contained an unexpected NUL byte")},
      {std::string_view("appdata\0", 8), {}, std::unexpected("file name contained an unexpected NUL byte")},
      {"desktop", {}, std::unexpected("no desktop folder: the user-dirs settings have no XDG_DESKTOP_DIR entry")},
      {"picture", "x.png", std::unexpected("no picture folder: the user-dirs settings have no XDG_PICTURES_DIR entry")},
      {"audio", {}, std::unexpected("no audio folder: the user-dirs settings have no XDG_MUSIC_DIR entry")},
      {"video", {}, std::unexpected("no video folder: the user-dirs settings have no XDG_VIDEOS_DIR entry")},
      {"appdata", "/etc/passwd",
       std::unexpected("the path \"/etc/passwd\" is absolute: give one relative to the appdata folder")},
      {"AppData", {},
       std::unexpected("invalid value: string \"AppData\", expected one of \"appconfig\", \"appdata\", "
                       "\"applocaldata\", \"appcache\", \"applog\", \"home\", \"download\", \"document\", "
                       "\"desktop\", \"picture\", \"audio\", \"video\", \"temp\"")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paths::resolve_directory(folders, c.name, c.path), c.expected) << c.name << " " << c.path.value_or("-");
}

}  // namespace

namespace {

using test_support::rejected;
using test_support::resolved;
using nlohmann::json;

// The service's table: each command reads its arguments by name and answers the function's result.
TEST(PathService, AnswersThroughItsTable) {
  auto service = shell::make_path_service();
  const std::string cwd = std::filesystem::current_path().string();
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  struct Case {
    const char* command;
    shell::CallArguments args;
    test_support::Answer answer;
  };
  const Case cases[] = {
      {"basename", json{{"path", "a/b/"}}, resolved("b")},
      {"dirname", json{{"path", "/"}}, resolved("/")},
      {"extname", json{{"path", "a.tar.gz"}, {"other", 1}}, resolved(".gz")},
      {"is_absolute", json{{"path", "/x"}}, resolved(true)},
      {"normalize", json{{"path", "a/../../b"}}, resolved("../b")},
      {"join", json{{"paths", {"a", "/b"}}}, resolved("a/b")},
      {"resolve", json{{"paths", json::array()}}, resolved(cwd)},
      {"resolve_directory", json{{"directory", "home"}, {"path", nullptr}}, resolved(home)},
      {"resolve_directory", json{{"directory", "home"}, {"path", "x"}}, resolved(std::string(home) + "/x")},
      {"resolve_directory", json::parse(R"({"directory": "home", "path": "x\u0000y"})"),
       rejected("path.resolve_directory: file name contained an unexpected NUL byte")},
      {"resolve_directory", json{{"directory", "home"}, {"path", "../x"}},
       rejected("path.resolve_directory: the path ../x leads out of the home folder")},
      {"resolve_directory", json{{"directory", "nowhere"}},
       rejected("path.resolve_directory: invalid value: string \"nowhere\", expected one of \"appconfig\", \"appdata\", "
                "\"applocaldata\", \"appcache\", \"applog\", \"home\", \"download\", \"document\", \"desktop\", "
                "\"picture\", \"audio\", \"video\", \"temp\"")},
      {"basename", json::object(),
       rejected("invalid args `path` for command `basename`: command basename missing required key path")},
      {"join", json{{"paths", {"a", 5}}},
       rejected("invalid args `paths[1]` for command `join`: invalid type: integer `5`, expected a string")},
      {"join", json{{"paths", "a"}},
       rejected("invalid args `paths` for command `join`: invalid type: string, expected a sequence")},
      {"resolve_directory", json{{"directory", "home"}, {"path", 1.5}},
       rejected("invalid args `path` for command `resolve_directory`: invalid type: floating point `1.5`, "
                "expected a string")},
      {"dirname", std::vector<std::uint8_t>{1, 2},
       rejected("invalid args `path` for command `dirname`: command dirname expected a value for key path but the "
                "IPC call used a bytes payload")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test_support::call_service(*service, c.command, c.args), c.answer) << c.command;
}

}  // namespace
