// The watcher against a private folder, on a hub of its own: what it reports of changes made
// there, what it watches (the object checked, never what a path names later), how the one inotify
// instance hands events to the watchers that share it, and the page's bound and the system's
// limit.
#include "shell/services/fs/watcher.hpp"

#include "shell/core/lifetime/task_runner.hpp"
#include "shell/services/common/file_ops.hpp"
#include "shell/services/common/own_temporaries.hpp"

#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using shell::DocumentKey;
using shell::fs::Change;
using shell::fs::ChangeKind;
using shell::fs::UniqueFd;
using shell::fs::WatchHub;
using shell::fs::Watcher;
using namespace std::chrono_literals;

// Polls `done` for a generous while: true once it holds.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Changes as they come, from the watcher's thread.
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
  bool names(const std::string& path) {
    for (const auto& c : all())
      if (std::find(c.paths.begin(), c.paths.end(), path) != c.paths.end()) return true;
    return false;
  }
};

// A delay's timer that the test fires by hand.
struct ManualTimer : shell::fs::WatchTimer {
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> asked;
  std::function<void()> due;

  void call_after(std::chrono::milliseconds delay, std::function<void()> f) override {
    std::lock_guard lock(mutex);
    asked.push_back(delay);
    due = std::move(f);
  }
  void cancel() override {
    std::lock_guard lock(mutex);
    due = nullptr;
  }
  std::size_t armed() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
  void fire() {
    std::function<void()> f;
    {
      std::lock_guard lock(mutex);
      f = std::exchange(due, nullptr);
    }
    ASSERT_TRUE(f);
    f();
  }
};

void write(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::app) << text; }

UniqueFd opened(const stdfs::path& p) { return UniqueFd(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)); }

// The inodes that the inotify descriptor `fd` of this process watches, from its fdinfo.
std::vector<unsigned long> watched_inodes(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::vector<unsigned long> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("inotify wd:")) continue;
    const auto at = line.find(" ino:");
    out.push_back(std::stoul(line.substr(at + 5), nullptr, 16));
  }
  return out;
}

unsigned long inode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = stdfs::path(::testing::TempDir()) / ("watcher-" + std::to_string(::getpid()));
    stdfs::remove_all(root);
    stdfs::create_directories(root / "w");
    root = stdfs::canonical(root);
    dir = root / "w";
  }
  void TearDown() override { stdfs::remove_all(root); }

  // A watcher of `at` (the folder `dir` by default) for `page`, not yet started; null, with the
  // failure recorded, when it was refused.
  std::shared_ptr<Watcher> make(WatchHub& on, shell::fs::WatchOptions options, shell::fs::WatchAllowed allowed = everything,
                                const DocumentKey& page = {"main", "page"}, const stdfs::path& at = {}) {
    const stdfs::path target = at.empty() ? dir : at;
    auto w = Watcher::make(on, page, std::move(options), std::move(allowed));
    auto added = w->add_root(target.string(), opened(target));
    if (!added) {
      refusal = added.error();
      w->close();
      return nullptr;
    }
    return w;
  }
  std::shared_ptr<Watcher> watch(shell::fs::WatchOptions options, shell::fs::WatchAllowed allowed = everything) {
    auto w = make(hub, std::move(options), std::move(allowed));
    EXPECT_TRUE(w) << refusal;
    if (w) w->start(seen.delivery());
    return w;
  }
  std::string at(const std::string& name) const { return (dir / name).string(); }

  static bool everything(const std::string&) { return true; }

  WatchHub hub;
  stdfs::path root;
  stdfs::path dir;
  Seen seen;
  std::string refusal;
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

// A write of the service goes through a temporary file beside its file and a rename: the watch
// sees the file made, or changed, and never the temporary file; a file of another writer that
// merely has the same form of name is that writer's, and seen.
TEST_F(WatcherTest, TheServicesOwnWritesAreSeenAsTheFileMadeOrChanged) {
  auto w = watch({});
  const shell::fs::PathScope scope({dir.string(), dir.string() + "/**"}, {}, {});
  auto service_write = [&](const std::string& name, const std::string& text) {
    auto target = shell::fs::open_target(scope, at(name), shell::fs::Follow::no);
    ASSERT_TRUE(target) << target.error();
    auto written = shell::fs::write_data(scope, *target, text, {});
    ASSERT_TRUE(written) << written.error();
  };
  service_write("new.txt", "one");
  service_write("new.txt", "two");
  {
    auto from = shell::fs::open_target(scope, at("new.txt"), shell::fs::Follow::no);
    auto to = shell::fs::open_target(scope, at("copy.txt"), shell::fs::Follow::no);
    ASSERT_TRUE(from && to);
    ASSERT_TRUE(shell::fs::copy_file(scope, *from, *to));
  }
  const std::string lookalike = ".new.txt.0123456789abcdef.part";
  write(dir / lookalike, "x");
  UniqueFd(::open(at("last").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("last")}}));
  EXPECT_EQ(seen.all(), (std::vector<Change>{{ChangeKind::create, {at("new.txt")}},
                                             {ChangeKind::modify, {at("new.txt")}},
                                             {ChangeKind::create, {at("copy.txt")}},
                                             {ChangeKind::create, {at(lookalike)}},
                                             {ChangeKind::modify, {at(lookalike)}},
                                             {ChangeKind::create, {at("last")}}}));
  w->close();
}

// A watch of one file that the service rewrites (a temporary file renamed over it, a new file in
// its place) sees each rewrite as a change of that file and goes on watching the new one, until
// the file really goes.
TEST_F(WatcherTest, AWatchedFileRewrittenByTheServiceIsFollowedUntilItIsRemoved) {
  write(dir / "new.txt", "zero");
  auto w = make(hub, {}, everything, {"main", "page"}, dir / "new.txt");
  ASSERT_TRUE(w) << refusal;
  w->start(seen.delivery());
  const shell::fs::PathScope scope({dir.string(), dir.string() + "/**"}, {}, {});
  auto target = [&] {
    auto t = shell::fs::open_target(scope, at("new.txt"), shell::fs::Follow::no);
    EXPECT_TRUE(t) << t.error();
    return std::move(*t);
  };
  const Change modified{ChangeKind::modify, {at("new.txt")}};
  ASSERT_TRUE(shell::fs::write_data(scope, target(), "one", {}));
  ASSERT_TRUE(eventually([&] { return seen.all().size() == 1; }));
  ASSERT_TRUE(shell::fs::write_data(scope, target(), "two", {}));
  ASSERT_TRUE(eventually([&] { return seen.all().size() == 2; }));
  EXPECT_EQ(watched_inodes(hub.native_handle()), std::vector<unsigned long>{inode_of(dir / "new.txt")});
  ASSERT_TRUE(shell::fs::remove_target(scope, target(), false));
  ASSERT_TRUE(seen.wait_for({ChangeKind::remove, {at("new.txt")}}));
  EXPECT_EQ(seen.all(), (std::vector<Change>{modified, modified, {ChangeKind::remove, {at("new.txt")}}}));
  w->close();
}

// The registry of the service's temporary files keeps the newest ones only, and forgets a name
// that was not made.
TEST(OwnTemporaries, RemembersTheNewestUpToItsBound) {
  shell::fs::OwnTemporaries own(2);
  own.made("/d/.a.0000000000000000.part");
  own.made("/d/.b.0000000000000000.part");
  own.placing("/d/.b.0000000000000000.part", true);
  EXPECT_EQ(own.find("/d/.a.0000000000000000.part"), shell::fs::OwnTemporary{});
  EXPECT_EQ(own.find("/d/.b.0000000000000000.part"), (shell::fs::OwnTemporary{true, true}));
  own.made("/d/.c.0000000000000000.part");  // one past the bound: the oldest goes
  EXPECT_FALSE(own.find("/d/.a.0000000000000000.part"));
  EXPECT_TRUE(own.find("/d/.b.0000000000000000.part"));
  own.not_made("/d/.c.0000000000000000.part");
  EXPECT_FALSE(own.find("/d/.c.0000000000000000.part"));
  own.made("/d/.e.0000000000000000.part");  // the forgotten one left room
  EXPECT_TRUE(own.find("/d/.b.0000000000000000.part"));

  // What was placed onto a file: the newest one, forgotten with its temporary file only.
  using shell::fs::FileIdentity;
  own.placing("/d/.b.0000000000000000.part", false, "/d/b", FileIdentity{1, 2});
  EXPECT_EQ(own.placed_onto("/d/b"), (FileIdentity{1, 2}));
  EXPECT_FALSE(own.placed_onto("/d/.b.0000000000000000.part"));
  own.placing("/d/.e.0000000000000000.part", true, "/d/b", FileIdentity{1, 3});
  own.made("/d/.f.0000000000000000.part");  // b goes, but e is what is on /d/b now
  EXPECT_EQ(own.placed_onto("/d/b"), (FileIdentity{1, 3}));
  own.made("/d/.g.0000000000000000.part");  // e goes, and with it what /d/b was given
  EXPECT_FALSE(own.placed_onto("/d/b"));

  for (const auto& [name, looks] : std::vector<std::pair<std::string, bool>>{
           {".a.txt.0123456789abcdef.part", true},
           {".a.txt.0123456789ABCDEF.part", false},
           {".a.txt.0123456789abcde.part", false},
           {"a.txt.0123456789abcdef.part", false},
           {".a.txt0123456789abcdef.part", false},
           {"..0123456789abcdef.part", false},
           {".a.txt.0123456789abcdef.parts", false}})
    EXPECT_EQ(shell::fs::looks_temporary(name), looks) << name;
}

TEST_F(WatcherTest, SubFoldersOnlyWhenRecursiveAndNewOnesIncluded) {
  stdfs::create_directories(dir / "old");
  {
    auto flat = watch({});
    write(dir / "old" / "deep.txt", "x");
    write(dir / "top.txt", "x");
    ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("top.txt")}}));
    flat->close();
    EXPECT_FALSE(seen.names(at("old/deep.txt")));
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
  // A folder moved in is watched, and what it holds already is reported as made.
  stdfs::create_directories(root / "stage" / "inner");
  stdfs::rename(root / "stage", dir / "came");
  EXPECT_TRUE(seen.wait_for({ChangeKind::create, {at("came/inner")}}));
  write(dir / "came" / "inner" / "c.txt", "x");
  EXPECT_TRUE(seen.wait_for({ChangeKind::create, {at("came/inner/c.txt")}}));
  deep->close();
}

TEST_F(WatcherTest, FoldersOutsideTheScopeAndLinksAreNotWatched) {
  stdfs::create_directories(root / "elsewhere");
  stdfs::create_directories(dir / "secret_old");
  stdfs::create_directory_symlink(root / "elsewhere", dir / "link");
  // The scope sees where a folder really is, read from the folder opened.
  std::vector<std::string> asked;
  std::mutex asked_mutex;
  auto w = watch({.recursive = true}, [&](const std::string& real) {
    std::lock_guard lock(asked_mutex);
    asked.push_back(real);
    return real.find("/secret") == std::string::npos;
  });
  stdfs::create_directories(dir / "secret");
  stdfs::create_directories(dir / "open");
  ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("open")}}));
  write(dir / "secret" / "s.txt", "x");
  write(dir / "secret_old" / "s.txt", "x");
  write(root / "elsewhere" / "e.txt", "x");
  write(dir / "open" / "o.txt", "x");
  ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("open/o.txt")}}));
  w->close();
  for (const char* p : {"secret/s.txt", "secret_old/s.txt", "link/e.txt"}) EXPECT_FALSE(seen.names(at(p))) << p;
  std::lock_guard lock(asked_mutex);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{at("open"), at("secret"), at("secret_old")}));
}

// What is watched is what was opened and checked: a link swapped in under the checked name
// afterwards leads the watch nowhere.
TEST_F(WatcherTest, WatchesTheObjectOpenedNotWhatItsPathNamesLater) {
  stdfs::create_directories(root / "outside");
  UniqueFd checked = opened(dir);
  stdfs::rename(dir, root / "aside");
  stdfs::create_directory_symlink(root / "outside", dir);
  auto w = Watcher::make(hub, {"main", "page"}, {}, everything);
  ASSERT_TRUE(w->add_root(dir.string(), std::move(checked)));
  w->start(seen.delivery());
  EXPECT_EQ(watched_inodes(hub.native_handle()), std::vector<unsigned long>{inode_of(root / "aside")});
  write(root / "outside" / "out.txt", "x");
  write(root / "aside" / "in.txt", "x");
  ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("in.txt")}}));
  EXPECT_FALSE(seen.names(at("out.txt")));
  // A root that is itself a link by the time it is opened is refused.
  auto link = Watcher::make(hub, {"main", "page"}, {}, everything);
  auto refused = link->add_root(dir.string(), opened(dir));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "\"" + dir.string() + "\": Too many levels of symbolic links");
  w->close();
}

TEST_F(WatcherTest, DelayMergesWhatComesBeforeItsTimerFires) {
  auto timer = std::make_shared<ManualTimer>();
  auto w = watch({.delay = 250ms, .timer = timer});
  write(dir / "a.txt", "x");
  write(dir / "a.txt", "y");
  write(dir / "b.txt", "x");
  const std::vector<Change> merged{{ChangeKind::create, {at("a.txt"), at("b.txt")}},
                                   {ChangeKind::modify, {at("a.txt"), at("b.txt")}}};
  ASSERT_TRUE(eventually([&] { return w->waiting() == merged; }));
  EXPECT_EQ(timer->asked, std::vector<std::chrono::milliseconds>{250ms});
  EXPECT_TRUE(seen.all().empty());
  timer->fire();
  ASSERT_TRUE(eventually([&] { return seen.all() == merged; }));
  EXPECT_TRUE(w->waiting().empty());
  // The next change waits for a delay of its own.
  write(dir / "c.txt", "x");
  ASSERT_TRUE(eventually([&] { return timer->armed() == 2; }));
  ASSERT_TRUE(eventually([&] { return !w->waiting().empty(); }));
  EXPECT_EQ(seen.all(), merged);
  w->close();
}

// What waits for a delay is bounded: at the bound it is sent at once.
TEST_F(WatcherTest, ChangesWaitingForADelayAreSentAtTheirBound) {
  auto timer = std::make_shared<ManualTimer>();
  auto w = watch({.delay = 1000ms, .timer = timer});
  const std::size_t bound = shell::fs::watch_waiting_limit;
  auto make_files = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) ::close(::open((dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  };
  make_files(0, bound - 1);
  ASSERT_TRUE(eventually([&] {
    auto waiting = w->waiting();
    return !waiting.empty() && waiting.front().paths.size() == bound - 1;
  }));
  EXPECT_TRUE(seen.all().empty());
  make_files(bound - 1, bound);
  ASSERT_TRUE(eventually([&] { return !seen.all().empty(); }));
  const auto sent = seen.all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().kind, ChangeKind::create);
  EXPECT_EQ(sent.front().paths.size(), bound);
  EXPECT_TRUE(w->waiting().empty());
  w->close();
}

TEST(MergeChange, KeepsRenamePairsAndOrder) {
  std::vector<Change> pending;
  std::size_t added = 0;
  added += shell::fs::merge_change(pending, {ChangeKind::modify, {"/a"}});
  added += shell::fs::merge_change(pending, {ChangeKind::rename, {"/a", "/b"}});
  added += shell::fs::merge_change(pending, {ChangeKind::modify, {"/a"}});
  added += shell::fs::merge_change(pending, {ChangeKind::rename, {"/b", "/c"}});
  added += shell::fs::merge_change(pending, {ChangeKind::modify, {"/c"}});
  const std::vector<Change> expected{
      {ChangeKind::modify, {"/a", "/c"}}, {ChangeKind::rename, {"/a", "/b"}}, {ChangeKind::rename, {"/b", "/c"}}};
  EXPECT_EQ(pending, expected);
  EXPECT_EQ(added, 6u);
}

TEST_F(WatcherTest, NothingComesAfterClose) {
  auto w = watch({});
  write(dir / "before.txt", "x");
  ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("before.txt")}}));
  w->close();
  const auto count = seen.all().size();
  write(dir / "after.txt", "x");
  // A second watcher that does see a later change shows that the first has had its chance.
  Seen witness;
  auto other = make(hub, {});
  ASSERT_TRUE(other);
  other->start(witness.delivery());
  write(dir / "after2.txt", "x");
  ASSERT_TRUE(witness.wait_for({ChangeKind::create, {at("after2.txt")}}));
  other->close();
  EXPECT_EQ(seen.all().size(), count);
}

// Watchers of one folder share its watch descriptor in the one instance; each gets every event,
// one stopping leaves the other watching, and the last one releases it.
TEST_F(WatcherTest, WatchersShareOneInstanceAndTheirFoldersDescriptors) {
  stdfs::create_directories(root / "v");
  Seen second, elsewhere;
  auto a = watch({});
  auto b = make(hub, {}, everything, {"main", "other page"});
  auto c = make(hub, {}, everything, {"main", "page"}, root / "v");
  ASSERT_TRUE(b && c);
  b->start(second.delivery());
  c->start(elsewhere.delivery());
  EXPECT_EQ(hub.descriptors(), 2u);
  EXPECT_EQ(watched_inodes(hub.native_handle()).size(), 2u);
  write(dir / "both.txt", "x");
  ASSERT_TRUE(seen.wait_for({ChangeKind::create, {at("both.txt")}}));
  ASSERT_TRUE(second.wait_for({ChangeKind::create, {at("both.txt")}}));
  a->close();
  EXPECT_EQ(hub.descriptors(), 2u);
  write(dir / "second.txt", "x");
  ASSERT_TRUE(second.wait_for({ChangeKind::create, {at("second.txt")}}));
  b->close();
  EXPECT_EQ(hub.descriptors(), 1u);
  EXPECT_EQ(watched_inodes(hub.native_handle()), std::vector<unsigned long>{inode_of(root / "v")});
  // Only the watcher of a folder hears of it.
  write(root / "v" / "v.txt", "x");
  ASSERT_TRUE(elsewhere.wait_for({ChangeKind::create, {(root / "v" / "v.txt").string()}}));
  for (const auto& change : elsewhere.all()) EXPECT_TRUE(change.paths.front().starts_with((root / "v").string())) << change.paths.front();
  EXPECT_FALSE(seen.names(at("second.txt")));
  c->close();
  EXPECT_EQ(hub.descriptors(), 0u);
  EXPECT_EQ(hub.users(), 0u);
  EXPECT_TRUE(watched_inodes(hub.native_handle()).empty());
}

// A page watches at most its bound of files and folders, over all its watches: a recursive
// watch that would pass it is refused whole and keeps nothing; another page is not held to the
// first one's count; stopping frees the page's count; a folder that goes frees its share.
TEST_F(WatcherTest, APageWatchesAtMostItsBound) {
  WatchHub small({.per_page = 3});
  const DocumentKey page{"main", "page"};
  stdfs::create_directories(dir / "a");
  stdfs::create_directories(dir / "b");
  auto three = make(small, {.recursive = true}, everything, page);
  ASSERT_TRUE(three) << refusal;
  EXPECT_EQ(small.watched_by(page), 3u);
  write(root / "file.txt", "x");
  EXPECT_FALSE(make(small, {}, everything, page, root / "file.txt"));
  EXPECT_EQ(refusal, "\"" + (root / "file.txt").string() + "\": a page may watch at most 3 files and folders at once");
  auto other_page = make(small, {}, everything, {"main", "another page"}, root / "file.txt");
  EXPECT_TRUE(other_page);
  three->close();
  EXPECT_EQ(small.watched_by(page), 0u);

  stdfs::create_directories(dir / "c");
  EXPECT_FALSE(make(small, {.recursive = true}, everything, page));
  EXPECT_EQ(refusal, "\"" + dir.string() + "\": a page may watch at most 3 files and folders at once");
  EXPECT_EQ(small.watched_by(page), 0u);
  EXPECT_EQ(small.descriptors(), 1u);  // the other page's file

  stdfs::remove(dir / "c");
  auto again = make(small, {.recursive = true}, everything, page);
  ASSERT_TRUE(again) << refusal;
  again->start(seen.delivery());
  stdfs::remove(dir / "b");
  EXPECT_TRUE(eventually([&] { return small.watched_by(page) == 2; }));
  again->close();
}

// At the system's limit a recursive watch fails, says so, and releases what it took.
TEST_F(WatcherTest, TheSystemsLimitFailsAWatchThatCannotBeWhole) {
  int allowed_adds = 2;
  WatchHub limited({.add_watch = [&](int fd, const char* path, std::uint32_t mask) {
    if (allowed_adds-- <= 0) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  }});
  for (const char* sub : {"a", "b", "c"}) stdfs::create_directories(dir / sub);
  EXPECT_FALSE(make(limited, {.recursive = true}));
  EXPECT_EQ(refusal, "\"" + dir.string() + "\": the system's limit on watched folders, " +
                         std::to_string(shell::fs::system_watch_limit()) + ", is reached");
  EXPECT_NE(shell::fs::system_watch_limit(), 0u);
  EXPECT_EQ(limited.descriptors(), 0u);
  EXPECT_EQ(limited.watched_by({"main", "page"}), 0u);
  EXPECT_TRUE(watched_inodes(limited.native_handle()).empty());
}

// Events wait for their watcher within a bound; the rest are dropped as the system drops them.
TEST_F(WatcherTest, EventsWaitingForAWatcherAreBounded) {
  auto w = make(hub, {.events_waiting = 4});
  ASSERT_TRUE(w) << refusal;
  Seen witness;
  auto other = make(hub, {});
  other->start(witness.delivery());
  for (int i = 0; i < 6; ++i) write(dir / ("e" + std::to_string(i)), "");
  ASSERT_TRUE(witness.wait_for({ChangeKind::create, {at("e5")}}));
  // A change after those, seen, says that the hub has handed them all on.
  write(dir / "sentinel", "");
  ASSERT_TRUE(witness.wait_for({ChangeKind::create, {at("sentinel")}}));
  w->start(seen.delivery());
  ASSERT_TRUE(eventually([&] { return seen.all().size() == 5; }));
  std::vector<Change> expected;
  for (int i = 0; i < 4; ++i) expected.push_back({ChangeKind::create, {at("e" + std::to_string(i))}});
  // Then, once, that changes were missed: the page reads its paths again.
  expected.push_back({ChangeKind::rescan, {dir.string()}});
  EXPECT_EQ(seen.all(), expected);
  w->close();
  other->close();
}

// When the system's own queue of events overflows, every watcher of the instance hears that
// changes were missed, each of its own paths: what was lost may have been anyone's.
TEST_F(WatcherTest, TheSystemsQueueOverflowingTellsEveryWatcherToReadAgain) {
  std::size_t queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  ASSERT_GT(queued, 0u);
  const stdfs::path quiet = root / "quiet";
  stdfs::create_directories(quiet);
  auto busy = watch({});
  Seen quiet_seen;
  auto other = make(hub, {}, everything, {"main", "other page"}, quiet);
  ASSERT_TRUE(other) << refusal;
  other->start(quiet_seen.delivery());
  // The hub's reader is held while more events come than the system queues.
  std::promise<void> release;
  std::promise<void> holding;
  asio::post(shell::io_pool(), [&, go = release.get_future()] {
    holding.set_value();
    go.wait();
  });
  holding.get_future().wait();
  for (std::size_t i = 0; i <= queued; ++i) UniqueFd(::open(at("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  release.set_value();
  EXPECT_TRUE(seen.wait_for({ChangeKind::rescan, {dir.string()}}));
  EXPECT_TRUE(quiet_seen.wait_for({ChangeKind::rescan, {quiet.string()}}));
  busy->close();
  other->close();
}

}  // namespace
