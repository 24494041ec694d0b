// The watcher against a private folder: what it reports of changes made there.
#include "shell/services/fs/watcher.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using shell::fs::Change;
using shell::fs::ChangeKind;
using namespace std::chrono_literals;

// Changes as they come, from the task runner.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Change> changes;

  shell::fs::ChangeDelivery delivery() {
    return [this](const Change& c) {
      std::lock_guard lock(mutex);
      changes.push_back(c);
      changed.notify_all();
    };
  }
  // Waits (generously) until `c` has been seen.
  bool wait_for(const Change& c) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return std::find(changes.begin(), changes.end(), c) != changes.end(); });
  }
  std::vector<Change> all() {
    std::lock_guard lock(mutex);
    return changes;
  }
};

void write(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::app) << text; }

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::path(::testing::TempDir()) / ("watcher-" + std::to_string(::getpid()));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
  }
  void TearDown() override { stdfs::remove_all(dir); }

  std::shared_ptr<shell::fs::Watcher> watch(shell::fs::WatchOptions options,
                                           shell::fs::WatchAllowed allowed = [](const std::string&) { return true; }) {
    auto w = shell::fs::Watcher::make({{dir.string(), dir.string()}}, options, std::move(allowed), "watch");
    EXPECT_TRUE(w) << w.error();
    (*w)->start(seen.delivery());
    return *w;
  }
  std::string at(const std::string& name) const { return (dir / name).string(); }

  stdfs::path dir;
  Seen seen;
};

TEST_F(WatcherTest, SeesFilesMadeWrittenRenamedAndRemoved) {
  auto w = watch({});
  write(dir / "a.txt", "x");
  ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("a.txt")}}));
  ASSERT_TRUE(seen.wait_for({ChangeKind::modify, {at("a.txt")}}));
  stdfs::rename(dir / "a.txt", dir / "b.txt");
  ASSERT_TRUE(seen.wait_for({ChangeKind::rename, {at("a.txt"), at("b.txt")}}));
  stdfs::remove(dir / "b.txt");
  ASSERT_TRUE(seen.wait_for({ChangeKind::remove, {at("b.txt")}}));
  w->close();
}

TEST_F(WatcherTest, SubFoldersOnlyWhenRecursiveAndNewOnesIncluded) {
  stdfs::create_directories(dir / "old");
  {
    auto flat = watch({});
    write(dir / "old" / "deep.txt", "x");
    write(dir / "top.txt", "x");
    ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("top.txt")}}));
    flat->close();
    for (const auto& c : seen.all()) EXPECT_NE(c.paths.front(), at("old/deep.txt"));
  }
  seen.changes.clear();
  auto deep = watch({.recursive = true});
  stdfs::create_directories(dir / "new");
  ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("new")}}));
  write(dir / "new" / "n.txt", "x");
  EXPECT_TRUE(seen.wait_for({ChangeKind::create, {at("new/n.txt")}}));
  write(dir / "old" / "o.txt", "x");
  EXPECT_TRUE(seen.wait_for({ChangeKind::create, {at("old/o.txt")}}));
  // A folder moved within the watch is followed under its new name.
  stdfs::rename(dir / "new", dir / "moved");
  ASSERT_TRUE(seen.wait_for({ChangeKind::rename, {at("new"), at("moved")}}));
  write(dir / "moved" / "m.txt", "x");
  EXPECT_TRUE(seen.wait_for({ChangeKind::create, {at("moved/m.txt")}}));
  deep->close();
}

TEST_F(WatcherTest, NewSubFolderOutsideTheScopeIsNotWatched) {
  auto w = watch({.recursive = true}, [](const std::string& real) { return !real.ends_with("/secret"); });
  stdfs::create_directories(dir / "secret");
  stdfs::create_directories(dir / "open");
  ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("open")}}));
  write(dir / "secret" / "s.txt", "x");
  write(dir / "open" / "o.txt", "x");
  ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("open/o.txt")}}));
  w->close();
  for (const auto& c : seen.all()) EXPECT_NE(c.paths.front(), at("secret/s.txt"));
}

TEST_F(WatcherTest, DelayMergesABurst) {
  auto w = watch({.delay = 1s});
  for (int i = 0; i < 5; ++i) write(dir / "burst.txt", "x");
  write(dir / "other.txt", "x");
  ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("burst.txt"), at("other.txt")}}));
  w->close();
  // Each kind once, each path once in it.
  const auto all = seen.all();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& c) { return c.kind == ChangeKind::create; }), 1);
  for (const auto& c : all) {
    std::vector<std::string> paths = c.paths;
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end());
  }
}

TEST(MergeChange, KeepsRenamePairsAndOrder) {
  std::vector<Change> pending;
  shell::fs::merge_change(pending, {ChangeKind::modify, {"/a"}});
  shell::fs::merge_change(pending, {ChangeKind::rename, {"/a", "/b"}});
  shell::fs::merge_change(pending, {ChangeKind::modify, {"/a"}});
  shell::fs::merge_change(pending, {ChangeKind::rename, {"/b", "/c"}});
  shell::fs::merge_change(pending, {ChangeKind::modify, {"/c"}});
  const std::vector<Change> expected{
      {ChangeKind::modify, {"/a", "/c"}}, {ChangeKind::rename, {"/a", "/b"}}, {ChangeKind::rename, {"/b", "/c"}}};
  EXPECT_EQ(pending, expected);
}

TEST_F(WatcherTest, NothingComesAfterClose) {
  auto w = watch({});
  write(dir / "before.txt", "x");
  ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("before.txt")}}));
  w->close();
  const auto count = seen.all().size();
  write(dir / "after.txt", "x");
  // A second watcher that does see the change shows it has had time to arrive.
  Seen witness;
  auto other = shell::fs::Watcher::make({{dir.string(), dir.string()}}, {}, {}, "watch");
  ASSERT_TRUE(other);
  (*other)->start(witness.delivery());
  write(dir / "after2.txt", "x");
  ASSERT_TRUE(witness.wait_for({ChangeKind::create, {at("after2.txt")}}));
  (*other)->close();
  EXPECT_EQ(seen.all().size(), count);
}

TEST(Watcher, MissingPathIsAFailure) {
  auto w = shell::fs::Watcher::make({{"/nonexistent/x", "/nonexistent/x"}}, {}, {}, "watch");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "watch \"/nonexistent/x\" failed: No such file or directory");
}

}  // namespace
