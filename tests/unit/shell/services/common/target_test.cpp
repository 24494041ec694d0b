// Where a path really leads: links and linked folders inside the scope that lead out are
// refused, those that stay inside are followed, and a link is itself a target where a command
// does not follow it.
#include "shell/services/common/target.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace stdfs = std::filesystem;
using shell::fs::Follow;
using shell::fs::open_target;
using shell::fs::PathScope;

class FsTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    root = stdfs::path(::testing::TempDir()) / ("fs-target-" + std::to_string(::getpid()));
    stdfs::remove_all(root);
    data = (root / "data").string();
    stdfs::create_directories(root / "data" / "inner");
    stdfs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "secret") << "secret";
    std::ofstream(root / "data" / "inner" / "note") << "note";
    scope = PathScope({"$APPDATA", "$APPDATA/**"}, {}, {.app_data = data});
  }
  void TearDown() override { stdfs::remove_all(root); }
  void link(const std::string& target, const std::string& at) { stdfs::create_symlink(target, root / at); }

  stdfs::path root;
  std::string data;
  PathScope scope;
};

TEST_F(FsTarget, LinksThatStayInsideAreFollowed) {
  link(data + "/inner/note", "data/abs");
  link("inner/note", "data/rel");
  link("rel", "data/chain");
  link("inner", "data/dir");
  for (const char* name : {"abs", "rel", "chain"}) {
    auto t = open_target(scope, data + "/" + name, Follow::yes);
    ASSERT_TRUE(t) << name << ": " << t.error();
    EXPECT_EQ(t->real, data + "/inner/note") << name;
    EXPECT_EQ(t->path, data + "/" + name);
  }
  auto through = open_target(scope, data + "/dir/note", Follow::no);
  ASSERT_TRUE(through) << through.error();
  EXPECT_EQ(through->real, data + "/inner/note");
}

TEST_F(FsTarget, LinksThatLeadOutAreRefusedWhereFollowed) {
  const std::string secret = (root / "outside" / "secret").string();
  link(secret, "data/out");
  link("../outside/secret", "data/out_rel");
  link("inner/../out", "data/out_chain");
  link((root / "outside").string(), "data/out_dir");
  const std::pair<std::string, std::string> cases[] = {
      {data + "/out", secret},
      {data + "/out_rel", secret},
      {data + "/out_chain", secret},
  };
  for (const auto& [path, real] : cases) {
    auto t = open_target(scope, path, Follow::yes);
    ASSERT_FALSE(t) << path;
    EXPECT_EQ(t.error(), "the path \"" + path + "\" leads to \"" + real +
                             "\", which is outside the allowed scope of the file-system service");
  }
  // A linked folder on the way leads out whether the end is followed or not.
  for (Follow follow : {Follow::yes, Follow::no}) {
    auto t = open_target(scope, data + "/out_dir/secret", follow);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "the path \"" + data + "/out_dir/secret\" leads to \"" + secret +
                             "\", which is outside the allowed scope of the file-system service");
  }
  // Not followed, the link itself is the target: it lies inside.
  auto self = open_target(scope, data + "/out", Follow::no);
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(self->real, data + "/out");
  EXPECT_EQ(self->name, "out");
}

TEST_F(FsTarget, ALinkLoopAndAMissingFolderFailWithTheSystemsText) {
  link("loop", "data/loop");
  int err = 0;
  auto loop = open_target(scope, data + "/loop", Follow::yes, &err);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "\"" + data + "/loop\": Too many levels of symbolic links");
  EXPECT_EQ(err, ELOOP);
  auto missing = open_target(scope, data + "/no/such", Follow::yes, &err);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "\"" + data + "/no/such\": No such file or directory");
  EXPECT_EQ(err, ENOENT);
}

TEST_F(FsTarget, AScopeFolderReachedThroughALinkIsAllowedWhereItReallyLies) {
  using shell::fs::real_locations;
  using shell::fs::ScopeFolders;
  const std::string real = stdfs::canonical(root).string();
  link(root.string(), "home");  // as /home is a link to /var/home
  const std::string named = (root / "home" / "data").string();
  const ScopeFolders folders{.app_data = named};
  const PathScope linked({"$APPDATA", "$APPDATA/**"}, {}, folders, {}, &real_locations);

  auto note = open_target(linked, named + "/inner/note", Follow::yes);
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->real, real + "/data/inner/note");
  EXPECT_EQ(note->path, named + "/inner/note");  // what texts name
  // Either spelling of the folder is the folder; nothing beside it is.
  EXPECT_TRUE(linked.allows(real + "/data/inner"));
  EXPECT_FALSE(linked.allows(named + "/../outside/secret"));
  EXPECT_FALSE(linked.allows(real + "/outside/secret"));
  // A deny pattern holds for both spellings as well.
  const PathScope denied({"$APPDATA/**"}, {"$APPDATA/inner/**"}, folders, {}, &real_locations);
  EXPECT_FALSE(denied.allows(named + "/inner/note"));
  EXPECT_FALSE(denied.allows(real + "/data/inner/note"));
  EXPECT_TRUE(denied.allows(real + "/data/other"));
  // A link inside that leads out is still refused, with the place it leads to.
  link((root / "outside" / "secret").string(), "data/out");
  auto out = open_target(linked, named + "/out", Follow::yes);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "the path \"" + named + "/out\" leads to \"" + real +
                             "/outside/secret\", which is outside the allowed scope of the file-system service");
}

TEST_F(FsTarget, AFolderLiesWhereItsLinksLead) {
  using shell::fs::real_locations;
  const std::string real = stdfs::canonical(root).string();
  link(root.string(), "home");
  link("missing/place", "data/dangling");
  const std::pair<std::string, std::string> cases[] = {
      {data, real + "/data"},
      {(root / "home" / "data").string(), real + "/data"},
      // Not made yet: where the deepest folder on the way that is there lies.
      {(root / "home" / "data" / "new" / "deeper").string(), real + "/data/new/deeper"},
      {(root / "home" / "." / "data" / "inner" / "..").string(), real + "/data"},
      // A link to nowhere: the place it leads to is not there, the link's own folder is.
      {data + "/dangling/x", real + "/data/dangling/x"},
      // What names no absolute folder stays as it is.
      {"", ""},
      {"relative/x", "relative/x"},
  };
  for (const auto& [named, expected] : cases)
    EXPECT_EQ(real_locations({.app_config = named}).app_config, expected) << named;
}

}  // namespace
