#include "shell/core/lifetime/fatal.hpp"
#include "tests/unit/shell/services/store/save_counter.hpp"
#include "tests/unit/shell/services/store/store_fixture.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <new>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <mutex>

// The bytes that operator new hands out on a thread, counted while a CountedBytes is alive there.
namespace {
thread_local std::size_t* counted_bytes = nullptr;

class CountedBytes {
 public:
  CountedBytes() { counted_bytes = &bytes_; }
  ~CountedBytes() { counted_bytes = nullptr; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};
}  // namespace

void* operator new(std::size_t size) {
  if (counted_bytes) *counted_bytes += size;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined: g++ 12 takes a free() inlined where the pointer came from operator new for a
// mismatched pair, though this file replaces both.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".store-tmp-") != std::string::npos) found.push_back(e.path().filename());
  return found;
}

// Counts the saves of "app_data.json" in `folder`, which it makes.
SaveCounter watch_saves(const fs::path& folder) {
  fs::create_directories(folder);
  return SaveCounter(folder, "app_data.json");
}

using Store = StoreFixture;

TEST_F(Store, AMissingFileGivesAnEmptyStoreAndOpeningWritesNothing) {
  auto store = open();
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(shell::read_store_key(store, "window_size"), std::nullopt);
  EXPECT_EQ(store->path(), file.string());
  EXPECT_FALSE(fs::exists(root / "data"));
}

TEST_F(Store, OpeningAnOpenFileGivesTheSameStore) {
  auto a = open("app_data.json");
  auto b = open("./app_data.json");
  auto other = open("sub/other.json");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_NE(a->resource_id(), other->resource_id());
  shell::write_store_key(a, "k", 1);
  EXPECT_EQ(shell::read_store_key(b, "k"), json(1));
}

TEST_F(Store, DamagedFilesGiveAnEmptyStoreThatTheNextSaveReplaces) {
  using namespace std::string_literals;
  int n = 0;
  for (const std::string& text : {"[]"s, "5"s, "{\"window_size\": {\"width\": 5"s, "{\"a\": 1} trailing"s, ""s,
                                  "{\"a\": 1}\0{\"b\": 2}"s}) {
    const std::string name = "damaged" + std::to_string(++n) + ".json";
    put_file(text, folder / name);
    auto store = open(name);
    EXPECT_EQ(store->size(), 0u) << text;
    EXPECT_EQ(read_file(folder / name), text);  // unchanged until the next save
    shell::write_store_key(store, "maximized", true);
    store.reset();  // released with a save pending: the save is due at once
    timer->advance(0ns);
    EXPECT_EQ(read_file(folder / name), "{\n  \"maximized\": true\n}");
  }
}

TEST_F(Store, AnUnreadableFileGivesAnEmptyStore) {
  fs::create_directories(file);  // opens, but cannot be read
  auto store = open();
  EXPECT_EQ(store->size(), 0u);
  EXPECT_FALSE(store->reload());
}

// Opens `name` in a child process, which ends with status 0 when the store comes out empty and
// writes its standard error to `err_path`. Its address space may grow by only 1 GiB, so that
// reading a file without end fails rather than fills the machine; a child that has not ended
// after a generous wait is stopped. Gives the child's wait status, or nothing when it hung.
std::optional<int> open_in_child(const shell::AppHandle& app, const std::string& name, const fs::path& err_path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t bound = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
    const rlimit limit{bound, bound};
    ::setrlimit(RLIMIT_AS, &limit);
    try {
      auto store = shell::open_store(app, name);
      ::_exit(store && (*store)->size() == 0 ? 0 : 1);
    } catch (...) {
      ::_exit(2);  // out of memory, for one
    }
  }
  int status = 0;
  for (int i = 0; i < 6000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// A FIFO (which no one writes) or a device at the path is no store file: the opening neither
// waits nor reads without end, says so in one line, and the next save puts a file in its place.
TEST_F(Store, SomethingOtherThanARegularFileGivesAnEmptyStoreWithAWarning) {
  fs::create_directories(folder);
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "special" + std::to_string(++n) + ".json";
    c.make(folder / name);
    const auto status = open_in_child(app, name, root / "stderr.txt");
    ASSERT_TRUE(status) << "the opening did not return";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    const std::string warning = read_file(root / "stderr.txt");
    EXPECT_NE(warning.find((folder / name).string()), std::string::npos) << warning;
    EXPECT_NE(warning.find("not a regular file"), std::string::npos) << warning;
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;

    auto store = open(name);
    shell::write_store_key(store, "k", 1);
    ASSERT_TRUE(store->save());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / name)));
    EXPECT_EQ(read_file(folder / name), "{\n  \"k\": 1\n}");
  }
}

TEST_F(Store, OtherKeysSurviveASave) {
  put_file(R"({"window_size":{"width":500,"height":900,"depth":3},"extra":[1,"two"],"maximized":false})");
  auto store = open();
  shell::write_store_key(store, "fullscreen", true);
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_file(file),
            "{\n  \"extra\": [\n    1,\n    \"two\"\n  ],\n  \"fullscreen\": true,\n  \"maximized\": false,\n"
            "  \"window_size\": {\n    \"depth\": 3,\n    \"height\": 900,\n    \"width\": 500\n  }\n}");
}

TEST_F(Store, ReadsAreCopiesAndKeysMatchExactly) {
  auto store = open();
  shell::write_store_key(store, "window_size", json{{"width", 1024.5}, {"height", 700}});
  auto copy = shell::read_store_key(store, "window_size");
  shell::write_store_key(store, "window_size", json{{"width", 1}, {"height", 1}});
  EXPECT_EQ((*copy)["width"], 1024.5);
  EXPECT_EQ(shell::read_store_key(store, "Window_size"), std::nullopt);
  shell::write_store_key(store, "nothing", nullptr);
  EXPECT_EQ(shell::read_store_key(store, "nothing"), json(nullptr));  // present, with null
}

// The automatic save, on a clock that moves only when the test moves it.
TEST_F(Store, ABurstOfWritesMakesOneSaveAfterTheLastWrite) {
  auto counter = watch_saves(folder);
  auto store = open();

  // Writes 20 ms apart for a second: nothing is saved while they come.
  for (int i = 0; i < 50; ++i) {
    shell::write_store_key(store, "counter", i);
    timer->advance(20ms);
  }
  EXPECT_EQ(counter.seen(), 0u);
  // Not before the whole delay has passed since the last write; then once.
  timer->advance(shell::store_save_delay - 20ms - 1ns);
  EXPECT_EQ(counter.seen(), 0u);
  timer->advance(1ns);
  EXPECT_EQ(counter.seen(), 1u);
  EXPECT_EQ(read_file(file), "{\n  \"counter\": 49\n}");
  timer->advance(1h);
  EXPECT_EQ(counter.seen(), 1u);
  EXPECT_EQ(timer->waiting(), 0u);

  // The next change, of any kind, starts a new wait.
  EXPECT_TRUE(store->remove("counter"));
  timer->advance(shell::store_save_delay);
  EXPECT_EQ(counter.seen(), 2u);
  EXPECT_EQ(read_file(file), "{}");
}

TEST_F(Store, AWriteDuringTheWaitStartsItAgain) {
  auto counter = watch_saves(folder);
  auto store = open();
  shell::write_store_key(store, "a", 1);
  timer->advance(60ms);
  shell::write_store_key(store, "b", 2);
  timer->advance(60ms);  // past the first write's deadline
  EXPECT_EQ(counter.seen(), 0u);
  timer->advance(40ms);
  EXPECT_EQ(counter.seen(), 1u);
  EXPECT_EQ(read_file(file), "{\n  \"a\": 1,\n  \"b\": 2\n}");
}

TEST_F(Store, ASaveByHandCallsOffThePendingOne) {
  auto counter = watch_saves(folder);
  auto store = open();
  shell::write_store_key(store, "a", 1);
  ASSERT_TRUE(store->save());
  timer->advance(1h);
  EXPECT_EQ(counter.seen(), 1u);
}

// The store's own timer, on the steady clock and the task runner.
TEST_F(Store, TheAutomaticSaveComesByItself) {
  auto counter = watch_saves(folder);
  app->plugins = {std::make_shared<shell::StorePlugin>()};
  auto store = open();
  shell::write_store_key(store, "a", 1);
  shell::write_store_key(store, "b", 2);
  // A slow machine may save between the two writes; the last save holds both.
  const std::string both = "{\n  \"a\": 1,\n  \"b\": 2\n}";
  for (auto give_up = std::chrono::steady_clock::now() + 30s;
       read_file(file) != both && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(file), both);
  EXPECT_GE(counter.seen(), 1u);
}

TEST_F(Store, ExitSavesEveryOpenStoreChangedOrNot) {
  put_file(R"({"b":{"y":2,"x":1}})", folder / "loaded.json");
  auto empty = open();
  auto loaded = open("loaded.json");
  plugin->on_exit();
  EXPECT_EQ(read_file(file), "{}");
  EXPECT_EQ(read_file(folder / "loaded.json"), "{\n  \"b\": {\n    \"x\": 1,\n    \"y\": 2\n  }\n}");
}

TEST_F(Store, ReleasingTheLastHandleSavesOnlyAPendingSave) {
  open().reset();
  EXPECT_FALSE(fs::exists(file));

  auto store = open();
  auto second = store;
  shell::write_store_key(store, "k", "v");
  store.reset();
  timer->advance(0ns);
  EXPECT_FALSE(fs::exists(file));  // a handle is left
  second.reset();
  timer->advance(0ns);
  EXPECT_EQ(read_file(file), "{\n  \"k\": \"v\"\n}");
}

// The last handle often goes on the main thread (a page closes the store, or goes), which must
// not wait for the disk: the save comes due on the timer's thread, which holds the store till
// then. Meanwhile an opening finds it, and so does the exit save.
TEST_F(Store, ReleasingTheLastHandleHandsThePendingSaveToTheTimer) {
  auto counter = watch_saves(folder);
  auto store = open();
  shell::write_store_key(store, "k", 1);
  store.reset();
  EXPECT_FALSE(fs::exists(file));
  put_file("{\"k\": 2}");  // not read: the open data is taken up again
  auto again = open();
  EXPECT_EQ(shell::read_store_key(again, "k"), json(1));
  again.reset();
  plugin->on_exit();
  EXPECT_EQ(read_file(file), "{\n  \"k\": 1\n}");
  EXPECT_EQ(known_stores(), 1u);
  timer->advance(1h);
  EXPECT_EQ(counter.seen(), 1u);  // the exit save was the pending one
  EXPECT_EQ(known_stores(), 0u);
}

asio::awaitable<void> set_when_run(std::shared_ptr<std::promise<void>> ran) {
  ran->set_value();
  co_return;
}

// Saves are file work: a slow disk holds them on the blocking pool, and tasks that wait for the
// network go on meanwhile.
TEST_F(Store, SlowSavesLeaveTheTaskPoolFree) {
  auto steady = std::make_shared<shell::StorePlugin>();
  app->plugins = {steady};
  plugin = steady;
  auto gate = hold_file_work(FileGate::Work::write, "slow.json");
  const unsigned saves = 2 * std::max(2u, std::thread::hardware_concurrency()) + 1;
  for (unsigned i = 0; i < saves; ++i) {
    auto store = open("s" + std::to_string(i) + "/slow.json");
    shell::write_store_key(store, "k", i);
  }  // each last handle hands its pending save on
  ASSERT_TRUE(gate->wait_held());
  auto ran = std::make_shared<std::promise<void>>();
  auto task_ran = ran->get_future();
  shell::start_detached_task(set_when_run(ran));
  // Well within the gate's own limit, after which it lets the saves go by themselves.
  EXPECT_EQ(task_ran.wait_for(FileGate::limit / 2), std::future_status::ready);
  EXPECT_TRUE(gate->holding());
  gate->open();
  for (unsigned i = 0; i < saves; ++i) {
    const auto saved = folder / ("s" + std::to_string(i)) / "slow.json";
    for (auto give_up = std::chrono::steady_clock::now() + 30s;
         read_file(saved).empty() && std::chrono::steady_clock::now() < give_up;)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_file(saved), "{\n  \"k\": " + std::to_string(i) + "\n}");
  }
}

// The exit waits for resources that close only within its bound, but a store's save is never
// cut short: a save under way when the exit comes is waited for, however long it takes.
TEST_F(Store, TheExitNeverCutsASaveShort) {
  auto steady = std::make_shared<shell::StorePlugin>();
  app->plugins = {steady};
  plugin = steady;
  auto gate = hold_file_work(FileGate::Work::write, "app_data.json");
  {
    auto store = open();
    shell::write_store_key(store, "k", "kept");
  }  // the save is handed on, and held on its way to the file
  ASSERT_TRUE(gate->wait_held());
  std::atomic<bool> exited = false;
  std::thread exit([&] {
    shell::run_exit_work(*app, 1ms);
    exited = true;
  });
  // The exit's own save of the store waits for the one under way.
  for (auto give_up = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < give_up && !exited;)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(exited);
  EXPECT_TRUE(gate->holding());
  gate->open();
  exit.join();
  EXPECT_EQ(read_file(file), "{\n  \"k\": \"kept\"\n}");
}

// Openings of a file race the last holder of its store letting go, from two threads: each
// gets the one store of the file, or a new one read from the file that the old one saved
// before it went. Nothing is lost.
TEST_F(Store, OpeningsRaceTheLastHolderLettingGo) {
  constexpr int rounds = 100;
  std::atomic<int> working = 2;
  auto work = [&](const char* key) {
    for (int i = 0; i < rounds; ++i) {
      auto store = shell::open_store(app, "race.json");
      if (store) shell::write_store_key(*store, key, i);
    }
    --working;
  };
  std::thread a(work, "a"), b(work, "b");
  while (working > 0) {
    timer->advance(shell::store_save_delay);  // the saves that the threads hand on
    std::this_thread::yield();
  }
  a.join();
  b.join();
  timer->advance(1h);
  EXPECT_EQ(known_stores(), 0u);
  EXPECT_EQ(shell::parse_store_text(read_file(folder / "race.json")), (json{{"a", rounds - 1}, {"b", rounds - 1}}));
}

// keys, values and entries copy what they list once, and not the whole store first.
TEST_F(Store, ListingsCopyTheEntriesOnce) {
  auto store = open();
  const std::string large(std::size_t{1} << 20, 'x');
  shell::write_store_key(store, large, large);
  shell::write_store_key(store, "small", 1);
  using Listing = shell::Store::Listing;
  const std::pair<Listing, std::size_t> cases[] = {
      {Listing::keys, large.size()}, {Listing::values, large.size()}, {Listing::entries, 2 * large.size()}};
  for (const auto& [what, listed] : cases) {
    json out;
    std::size_t bytes = 0;
    {
      CountedBytes counted;
      out = store->list(what);
      bytes = counted.bytes();
    }
    EXPECT_EQ(out.size(), 2u);
    EXPECT_GE(bytes, listed);
    EXPECT_LT(bytes, listed + listed / 2) << "listing " << static_cast<int>(what);
  }
}

TEST_F(Store, ReopeningWhileASaveIsStillComingKeepsTheEntries) {
  auto counter = watch_saves(folder);
  auto store = open();
  shell::write_store_key(store, "k", 1);
  store.reset();
  timer->advance(0ns);  // saved now; the timer still holds the store's data until its call comes
  ASSERT_EQ(timer->waiting(), 1u);
  put_file("{\"k\": 2}");  // not read: the open data is taken up again
  auto again = open();
  EXPECT_EQ(shell::read_store_key(again, "k"), json(1));
  timer->advance(1h);
  EXPECT_EQ(counter.seen(), 1u);
}

TEST_F(Store, SavesWithTheUsualModeAndReplaceASymbolicLinkByAFile) {
  put_file("{\"a\":1}", folder / "target.json");
  fs::create_symlink("target.json", file);
  const mode_t old_mask = ::umask(027);
  auto store = open();
  EXPECT_EQ(shell::read_store_key(store, "a"), json(1));
  shell::write_store_key(store, "b", 2);
  auto saved = store->save();
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms(0640));
  EXPECT_EQ(read_file(folder / "target.json"), "{\"a\":1}");
  EXPECT_EQ(read_file(file), "{\n  \"a\": 1,\n  \"b\": 2\n}");
  EXPECT_TRUE(temporaries_in(folder).empty());
}

TEST_F(Store, AFailedSaveReportsAndKeepsTheEntries) {
  auto store = open("blocked/app_data.json");
  put_file("not a folder", folder / "blocked");
  shell::write_store_key(store, "k", 1);
  auto saved = store->save();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("blocked"), std::string::npos);
  fs::remove(folder / "blocked");
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_file(folder / "blocked/app_data.json"), "{\n  \"k\": 1\n}");
}

// A process killed in the middle of writing its save (it may write only 16 bytes) leaves the
// previous file whole; the temporary file it left is removed at the next opening.
TEST_F(Store, AnInterruptedSaveLeavesTheOldFileIntact) {
  const std::string old_text = R"({"window_size":{"width":800,"height":600},"note":"written before"})";
  put_file(old_text);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto store = shell::open_store(app, "app_data.json");
    if (!store) ::_exit(2);
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)(*store)->save();
    ::_exit(3);  // not reached: the write past the limit ends the process
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_file(file), old_text);
  ASSERT_EQ(temporaries_in(folder).size(), 1u);

  auto store = open();
  EXPECT_TRUE(temporaries_in(folder).empty());
  EXPECT_EQ(shell::read_store_key(store, "note"), json("written before"));
}

TEST_F(Store, EveryChangeIsBroadcast) {
  std::mutex mutex;
  std::vector<std::string> payloads;
  ASSERT_TRUE(app->events->listen("store://change", [&](std::uint64_t, const std::string& payload) {
    std::lock_guard lock(mutex);
    payloads.push_back(payload);
  }));
  auto store = open();
  const std::string rid = std::to_string(store->resource_id());
  const std::string path = json(file.string()).dump();
  shell::write_store_key(store, "window_position", json{{"y", 20}, {"x", 10}});
  store->set("v", 2.5e-7);
  EXPECT_TRUE(store->remove("v"));
  EXPECT_FALSE(store->remove("v"));
  store->clear();
  std::lock_guard lock(mutex);
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          "{\"path\":" + path + ",\"resourceId\":" + rid +
                              ",\"key\":\"window_position\",\"value\":{\"x\":10,\"y\":20},\"exists\":true}",
                          "{\"path\":" + path + ",\"resourceId\":" + rid + ",\"key\":\"v\",\"value\":2.5e-7,\"exists\":true}",
                          "{\"path\":" + path + ",\"resourceId\":" + rid + ",\"key\":\"v\",\"value\":null,\"exists\":false}",
                          "{\"path\":" + path + ",\"resourceId\":" + rid +
                              ",\"key\":\"window_position\",\"value\":null,\"exists\":false}",
                      }));
}

TEST_F(Store, OpeningWithoutTheKeyValueStoreIsAFatalStop) {
  app->plugins.clear();
  EXPECT_THROW((void)shell::open_store(app, "app_data.json"), shell::FatalStop);
}

}  // namespace
