/*
 * Checks how a download's file is named, placed and created. The name is the address text after
 * its last slash, with control characters replaced. The folder is the given save path, or the
 * user's download folder when that path is empty. choose_target_path builds a TargetPath, which
 * holds the folder with a trailing slash plus the name, and candidate(n) splices a number in
 * before the name's last dot. create_target_file makes the lowest-numbered candidate that is free
 * as a new file, and its failures come back as text.
 */
#include "src/command/cmds.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace cmds = brenvolt_lib::command::cmds;
namespace fs = std::filesystem;

namespace {

// No percent-decoding takes place, and query and fragment stay in the name. The last slash counts
// even inside a query, so "p?next=/x/y.zip" gives "y.zip".
TEST(FileNameOf, TextAfterTheLastSlashUndecoded) {
  const struct {
    const char *url, *name;
  } cases[] = {
      {"https://host/files/report.pdf", "report.pdf"},
      {"https://host/get?id=7", "get?id=7"},
      {"https://host/a.pdf#page=2", "a.pdf#page=2"},
      {"https://host/dir/", ""},
      {"https://host/r%C3%A9sum%C3%A9.pdf", "r%C3%A9sum%C3%A9.pdf"},
      {"https://host/p?next=/x/y.zip", "y.zip"},
      {"bare", "bare"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmds::file_name_of(c.url), c.name) << c.url;
}

// Number 0 gives the name unchanged. Only the name's last dot matters: "archive.tar.gz" with 1
// gives "archive.tar1.gz". A name without a dot gets the number at its end, so "get?id=7" with 2
// becomes "get?id=72".
TEST(TargetPathCandidates, NumberGoesBeforeTheLastDotOfTheNameOrAtItsEnd) {
  const struct {
    cmds::TargetPath t;
    int number;
    const char* path;
  } cases[] = {
      {{"/tmp/out/", "report.pdf"}, 0, "/tmp/out/report.pdf"},
      {{"/tmp/out/", "report.pdf"}, 1, "/tmp/out/report1.pdf"},
      {{"/tmp/out/", "report.pdf"}, 12, "/tmp/out/report12.pdf"},
      {{"/tmp/out/", "archive.tar.gz"}, 1, "/tmp/out/archive.tar1.gz"},
      {{"/tmp/v1.2/", "notes"}, 1, "/tmp/v1.2/notes1"},  // a dot in the folder stays put
      {{"/tmp/out/", "get?id=7"}, 2, "/tmp/out/get?id=72"},
      {{"/tmp/out/", "name."}, 1, "/tmp/out/name1."},
      {{"rel/", "a.b"}, 3, "rel/a3.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.candidate(c.number), c.path) << c.path;
}

class TargetFolder : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("dovrin-target-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The content "taken" lets later checks see that a file counted as taken was not overwritten.
  void touch(const std::string& name) { std::ofstream(dir / name) << "taken"; }
  // A failed choice is recorded by EXPECT_TRUE, and an empty TargetPath is returned so the caller
  // can still carry on.
  cmds::TargetPath target(std::string_view url) {
    auto t = cmds::choose_target_path(url, dir.string());
    EXPECT_TRUE(t);
    return t ? *t : cmds::TargetPath{};
  }
  std::string created(std::string_view url) {
    auto f = cmds::create_target_file(target(url));
    // Only the created file's name is returned, so expectations stay independent of the temp
    // folder; a failure gives its text prefixed with "error: ".
    return f ? fs::path(f->path()).filename().string() : "error: " + f.error();
  }
};

TEST_F(TargetFolder, FirstTargetPathJoinsFolderAndNameOnce) {
  // A save path with or without a trailing slash yields exactly one slash before the name.
  for (std::string save : {dir.string(), dir.string() + "/"}) {
    auto t = cmds::choose_target_path("https://h/files/report.pdf", save);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->candidate(0), dir.string() + "/report.pdf");
  }
  // A relative save path stays relative.
  auto rel = cmds::choose_target_path("https://h/report.pdf", "out");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->candidate(0), "out/report.pdf");
  // An address ending in "/" gives the name "download".
  auto empty = cmds::choose_target_path("https://h/dir/", dir.string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->candidate(0), dir.string() + "/download");
  EXPECT_EQ(empty->candidate(1), dir.string() + "/download1");
}

// Control characters of the address text would reach the "save_path: " line (a line break
// splits it); they become "_". NUL stays, for the file creation to refuse.
TEST_F(TargetFolder, ControlCharactersOfTheNameBecomeUnderscores) {
  const struct {
    std::string url, name;
  } cases[] = {
      {"https://h/two\nlines.pdf", "two_lines.pdf"},
      {"https://h/a\r\tb\x01\x1f\x7f.txt", "a__b___.txt"},
      {"https://h/x\xC2\x85y\xC2\x9F", "x_y_"},  // C1 controls, one "_" each
      {"https://h/r\xC3\xA9sum\xC3\xA9 \xE2\x80\xA8 \xC2\xA0.pdf", "r\xC3\xA9sum\xC3\xA9 \xE2\x80\xA8 \xC2\xA0.pdf"},
      {"https://h/" + std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    auto t = cmds::choose_target_path(c.url, dir.string());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, c.name) << c.url;
    // The folder always carries a trailing slash, which candidate relies on when it joins the
    // folder and name.
    EXPECT_EQ(t->folder, dir.string() + "/");
  }
}

TEST_F(TargetFolder, EmptySavePathMeansTheDownloadFolder) {
  // HOME is saved and restored before any ASSERT can end the test early, so later tests do not
  // inherit the changed environment.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "no-config").c_str(), 1);  // no user-dirs.dirs there
  auto t = cmds::choose_target_path("https://h/files/report.pdf", "");
  ::setenv("HOME", old_home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->candidate(0), (dir / "Downloads" / "report.pdf").string());
}

// Numbering starts at 1 and takes the lowest free candidate. With only "solo1.txt" present,
// "solo.txt" is free, and a dotless name that is taken gets its number at the end.
TEST_F(TargetFolder, TakenNamesAreNumberedFromTheLowestFreeOne) {
  EXPECT_EQ(created("https://h/report.pdf"), "report.pdf");
  EXPECT_EQ(created("https://h/report.pdf"), "report1.pdf");
  EXPECT_EQ(created("https://h/report.pdf"), "report2.pdf");
  touch("solo1.txt");
  EXPECT_EQ(created("https://h/solo.txt"), "solo.txt");  // only the numbered one was taken
  touch("plain");
  EXPECT_EQ(created("https://h/plain"), "plain1");
}

// A directory, a link to an existing file and a dangling link all make their name count as taken.
// The final read shows the file behind the link was not written through.
TEST_F(TargetFolder, AnythingAtAPathCountsAsTakenAndIsNeverWrittenThrough) {
  fs::create_directory(dir / "folder.d");
  EXPECT_EQ(created("https://h/folder.d"), "folder1.d");

  touch("real.txt");
  fs::create_symlink(dir / "real.txt", dir / "link.txt");
  EXPECT_EQ(created("https://h/link.txt"), "link1.txt");

  // A dangling link: creating through it would put a file wherever it points.
  fs::create_symlink(dir / "elsewhere.txt", dir / "dangling.txt");
  EXPECT_EQ(created("https://h/dangling.txt"), "dangling1.txt");
  // The link target still being absent shows the file was not created through the dangling link.
  EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));

  std::ifstream in(dir / "real.txt");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "taken");
}

TEST_F(TargetFolder, CreationFailures) {
  // A missing folder gives the operating system's error text.
  auto missing = cmds::create_target_file(cmds::TargetPath{(dir / "missing").string() + "/", "a.txt"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // A NUL in the name fails with its own message, and the emptiness check confirms nothing was
  // created.
  auto nul = cmds::create_target_file(cmds::TargetPath{dir.string() + "/", std::string("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "file name contained an unexpected NUL byte");
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(TargetFolder, CreatedFileHasTheUsualModeAndStaysOutOfChildren) {
  // With umask 022, a file created with mode 0666 ends up as 0666 & ~022 = 0644. The old mask is
  // restored right away because umask is process-wide.
  const mode_t old_mask = ::umask(022);
  auto f = cmds::create_target_file(target("https://h/mode.bin"));
  ::umask(old_mask);
  ASSERT_TRUE(f);
  struct stat st {};
  ASSERT_EQ(::stat(f->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // FD_CLOEXEC keeps the open file out of any process the application starts later.
  EXPECT_TRUE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
