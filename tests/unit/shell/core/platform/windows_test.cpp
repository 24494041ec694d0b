// The platform-neutral half of the window seam: label checks, window addresses, the hop of
// window operations to the main thread, and the registry of windows, against a backend that
// records what reaches it.

#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/platform/windows.hpp"
#include "tests/support/fake_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(WindowLabels, LettersDigitsAndFourMarks) {
  for (std::string_view good : {"main", "a-b/c:d_E9", "x", "9"}) EXPECT_TRUE(shell::is_valid_window_label(good)) << good;
  for (std::string_view bad : {"", "a b", "a.b", "caf\xc3\xa9", "a|b", "main\n", "\xe2\x80\xa8"})
    EXPECT_FALSE(shell::is_valid_window_label(bad)) << bad;
}

TEST(WindowUrl, DecidedAsTheParserReadsTheText) {
  // nullptr: the address does not parse.
  const std::pair<std::string_view, const char*> cases[] = {
      {"https://site.test/a?b#c", "https://site.test/a?b#c"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"asset://localhost/tmp/x", "asset://localhost/tmp/x"},
      {"web+app.v-2:x", "web+app.v-2:x"},
      {"index.html", "app://localhost/index.html"},
      {"/index.html", "app://localhost/index.html"},
      {"///deep/page.html?q", "app://localhost/deep/page.html?q"},
      {"//evil.test/x", "app://localhost/evil.test/x"},  // a path, not another host
      {"", "app://localhost/"},
      {"1http:x", "app://localhost/1http:x"},  // a scheme starts with a letter
      {"a b:c", "app://localhost/a%20b:c"},    // and holds no space
      {":nothing", "app://localhost/:nothing"},
      // What the parser drops before it reads a scheme does not make the address a path.
      {"ht\ntps://example.com/", "https://example.com/"},
      {"\thttps://example.com/", "https://example.com/"},
      {" \x01 http://example.com/ ", "http://example.com/"},
      {"/\t/x.html", "app://localhost/x.html"},
      // An address with a scheme that does not parse fails; it is no path.
      {"http://[::1", nullptr},
      {"ht\rtp://", nullptr},
  };
  for (auto [configured, address] : cases) {
    auto resolved = shell::resolve_window_url(configured);
    if (address == nullptr) {
      EXPECT_FALSE(resolved) << configured << " resolved to " << resolved->href();
      continue;
    }
    ASSERT_TRUE(resolved) << configured << ": " << resolved.error();
    EXPECT_EQ(resolved->href(), address) << configured;
  }
}

// The shared fake window, recording the operations that reach it ("move 11 21") and on which
// thread; its backend refuses focus, and it has a web view of its own.
class RecordingWindow : public test_support::FakeWindow {
 public:
  RecordingWindow(std::string label, std::vector<std::string>& calls)
      : FakeWindow(std::move(label), [this, &calls](const test_support::WindowCall& c) -> shell::OpResult {
          if (c.name == "focus") return std::unexpected(std::string("the backend refused focus"));
          calls.push_back(c.line());
          last_thread = std::this_thread::get_id();
          return {};
        }) {
    state.maximized = true;
    state.fullscreen = true;
    with_own_webview();
  }
  void close() { destroyed(); }
  // From any thread: the window goes on the main thread.
  void close_later() {
    shell::post_to_main([self = std::static_pointer_cast<RecordingWindow>(shared_from_this())] { self->close(); });
  }
  void report(const shell::WindowEvent& e) { fire(e); }
  void report_later(const shell::WindowEvent& e) { fire_later(e); }
  std::thread::id last_thread;
};

class RecordingManager : public shell::WindowManager {
 public:
  std::vector<std::string> calls;
  std::shared_ptr<RecordingWindow> last;
  std::string last_address;

 protected:
  std::expected<shell::WindowRef, std::string> build_window_impl(shell::WindowPlan plan) override {
    calls.push_back("build " + plan.config.label);
    last_address = plan.address;
    last = std::make_shared<RecordingWindow>(plan.config.label, calls);
    return last;
  }
};

class WindowSeam : public testing::Test {
 protected:
  void SetUp() override {
    shell::reopen_main_queue();
    shell::mark_main_thread();
  }
  void TearDown() override {
    shell::run_main_queue();
    shell::reopen_main_queue();
  }
  shell::WindowRef build(const std::string& label) {
    shell::WindowConfig config;
    config.label = label;
    auto w = manager.build_window({config, {}});
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    return w ? *w : nullptr;
  }
  RecordingManager manager;
};

TEST_F(WindowSeam, OnTheMainThreadOperationsReachTheBackendWithinTheCall) {
  auto w = build("main");
  EXPECT_TRUE(shell::move_window(w, 11, 21));
  EXPECT_TRUE(shell::resize_window(w, 640, 480));
  EXPECT_EQ(shell::query_maximized(w), true);
  // The backend's refusal is the caller's answer.
  EXPECT_EQ(shell::focus_window(w), std::unexpected(std::string("the backend refused focus")));
  EXPECT_THAT(manager.calls, ElementsAre("build main", "move 11 21", "resize 640 480", "ask maximized"));
}

TEST_F(WindowSeam, FromAnotherThreadOperationsTravelInOrderAndQueriesWaitForTheMainThread) {
  auto w = build("main");
  manager.calls.clear();
  std::expected<bool, std::string> fullscreen = false;
  std::thread worker([&] {
    EXPECT_TRUE(shell::center_window(w));
    EXPECT_TRUE(shell::set_window_fullscreen(w, true));
    fullscreen = shell::query_fullscreen(w);  // waits until the main thread has answered
  });
  // Nothing reaches the backend until the main thread runs its queue.
  while (manager.calls.empty() || manager.calls.back() != "ask fullscreen") shell::run_main_queue();
  worker.join();
  EXPECT_EQ(fullscreen, true);
  EXPECT_THAT(manager.calls, ElementsAre("center", "fullscreen on", "ask fullscreen"));
  EXPECT_EQ(manager.last->last_thread, std::this_thread::get_id());
}

using Answers = std::vector<std::expected<bool, std::string>>;
asio::awaitable<void> ask_from_a_task(shell::WindowRef w, std::shared_ptr<std::promise<Answers>> out) {
  Answers answers;
  answers.push_back(co_await shell::query_fullscreen_async(w));
  answers.push_back(co_await shell::query_maximized_async(nullptr));
  std::static_pointer_cast<RecordingWindow>(w)->close_later();
  answers.push_back(co_await shell::query_minimized_async(w));  // gone by then
  out->set_value(std::move(answers));
}

TEST_F(WindowSeam, ATaskAwaitsQueriesAsHopsToTheMainThread) {
  auto w = build("main");
  manager.calls.clear();
  auto out = std::make_shared<std::promise<Answers>>();
  auto answered = out->get_future();
  shell::start_detached_task(ask_from_a_task(w, out));
  while (answered.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell::run_main_queue();
  // A window that has gone is a failure, as every other operation on it is, not a "no".
  EXPECT_EQ(answered.get(), (Answers{true, std::unexpected(std::string("no window backend runs")),
                                     std::unexpected(shell::no_window_text("main"))}));
  EXPECT_THAT(manager.calls, ElementsAre("ask fullscreen"));
  EXPECT_EQ(manager.last->last_thread, std::this_thread::get_id());
}

TEST_F(WindowSeam, AClosedQueueFailsOperationsFromOtherThreads) {
  auto w = build("main");
  manager.calls.clear();
  shell::close_main_queue();
  std::thread([&] {
    EXPECT_EQ(shell::move_window(w, 1, 2), std::unexpected(std::string(shell::main_loop_gone)));
    EXPECT_EQ(shell::query_minimized(w), std::unexpected(std::string(shell::main_loop_gone)));
  }).join();
  shell::run_main_queue();
  EXPECT_THAT(manager.calls, IsEmpty());
}

TEST_F(WindowSeam, AGoneWindowIgnoresOperationsFailsQueriesAndLeavesItsManager) {
  auto w = build("main");
  auto other = build("other");
  int last_closed = 0;
  manager.on_last_window_closed([&] { ++last_closed; });
  std::vector<shell::WindowEvent::Kind> seen;
  shell::watch_window_events(w, [&](const shell::WindowEvent& e) { seen.push_back(e.kind); });
  shell::run_main_queue();
  auto main_window = std::static_pointer_cast<RecordingWindow>(w);
  main_window->close();
  EXPECT_THAT(seen, ElementsAre(shell::WindowEvent::Kind::Destroyed));
  manager.calls.clear();
  EXPECT_TRUE(shell::maximize_window(w));
  // A question about a window that has gone has no answer: not "no", but the window's absence.
  EXPECT_EQ(shell::query_maximized(w), std::unexpected(shell::no_window_text("main")));
  EXPECT_THAT(manager.calls, IsEmpty());
  EXPECT_FALSE(manager.find_window("main").has_value());
  EXPECT_EQ(last_closed, 0);
  std::static_pointer_cast<RecordingWindow>(other)->close();
  EXPECT_EQ(last_closed, 1);
  EXPECT_THAT(manager.list_windows(), IsEmpty());
}

// The user closes windows one after another; the manager says when the one that went was the
// last that the user saw, with only unseen (hidden) windows left.
TEST_F(WindowSeam, TheLastSeenWindowClosingIsToldApartFromTheLastWindow) {
  int last_seen = 0, last_closed = 0;
  manager.on_last_seen_window_closed([&] { ++last_seen; });
  manager.on_last_window_closed([&] { ++last_closed; });
  auto window = [&](const std::string& label, bool seen) {
    auto w = std::static_pointer_cast<RecordingWindow>(build(label));
    w->seen = seen;
    return w;
  };
  auto main = window("main", true), side = window("side", true), hidden = window("hidden", false),
       ghost = window("ghost", false);
  ghost->close();  // an unseen one going changes nothing for the user
  EXPECT_EQ(last_seen, 0);
  side->close();  // main is still there
  EXPECT_EQ(last_seen, 0);
  main->close();
  EXPECT_EQ(last_seen, 1);
  EXPECT_EQ(last_closed, 0);
  hidden->close();
  EXPECT_EQ(last_seen, 1);
  EXPECT_EQ(last_closed, 1);
}

TEST_F(WindowSeam, LabelsAreCheckedAndUniqueAndWindowsListInCreationOrder) {
  build("b");
  build("a");
  shell::WindowConfig config;
  config.label = "a";
  EXPECT_EQ(manager.build_window({config, {}}).error(), "a window labelled \"a\" already exists");
  config.label = "no spaces";
  EXPECT_THAT(manager.build_window({config, {}}).error(), testing::HasSubstr("\"no spaces\" does not"));
  std::vector<std::string> labels;
  for (const auto& w : manager.list_windows()) labels.push_back(w->label);
  EXPECT_THAT(labels, ElementsAre("b", "a"));
  EXPECT_THAT(manager.calls, ElementsAre("build b", "build a"));
  // A build asked from another thread runs on the main thread, and the caller waits for it.
  std::expected<shell::WindowRef, std::string> built = std::unexpected(std::string("not yet"));
  std::thread worker([&] {
    shell::WindowConfig c;
    c.label = "late";
    built = manager.build_window({c, {}});
  });
  while (!manager.find_window("late")) shell::run_main_queue();
  worker.join();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)->label, "late");
}

TEST_F(WindowSeam, WindowsAndWebViewsAreBoundedInNumber) {
  std::vector<shell::WindowRef> windows;
  for (std::size_t i = 0; i < shell::max_windows; ++i) windows.push_back(build("w" + std::to_string(i)));
  shell::WindowConfig config;
  config.label = "past";
  EXPECT_EQ(manager.build_window({config, {}}).error(), "the application has 10 windows, the most it may have");
  // Each window has its own web view: ten more fill the bound of web views.
  for (std::size_t i = shell::max_windows; i < shell::max_webviews; ++i)
    ASSERT_TRUE(windows[0]->add_webview({"v" + std::to_string(i), "https://site.test/", {0, 0, 1, 1}}));
  EXPECT_EQ(windows[1]->add_webview({"v-past", "https://site.test/", {0, 0, 1, 1}}).error(),
            "the application has 20 web views, the most it may have");
  // A window that goes makes room for one window and one web view; a window needs both.
  std::static_pointer_cast<RecordingWindow>(windows[9])->close();
  std::static_pointer_cast<RecordingWindow>(windows[8])->close();
  for (const char* label : {"v-again", "v-again-2"})
    ASSERT_TRUE(windows[0]->add_webview({label, "https://site.test/", {0, 0, 1, 1}}));
  EXPECT_EQ(manager.build_window({config, {}}).error(), "the application has 20 web views, the most it may have");
  std::static_pointer_cast<RecordingWindow>(windows[7])->close();
  EXPECT_TRUE(manager.build_window({config, {}}));
  EXPECT_THAT(manager.calls, testing::Not(testing::Contains("add v-past")));
}

TEST_F(WindowSeam, TheAddressIsResolvedBeforeTheBackendSeesIt) {
  shell::WindowConfig config;
  config.label = "main";
  config.url = "ht\ntps://site.test/a";
  auto w = manager.build_window({config, {}});
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(manager.last_address, "https://site.test/a");
  config.label = "other";
  config.url = "http://[::1";
  EXPECT_EQ(manager.build_window({config, {}}).error(), "the address \"http://[::1\" does not parse: unclosed IPv6 address");
  EXPECT_FALSE(manager.find_window("other"));
}

TEST_F(WindowSeam, NotificationsReachHandlersWatchingBeforeThey) {
  auto w = std::static_pointer_cast<RecordingWindow>(build("main"));
  std::vector<std::string> seen;
  w->watch_events([&](const shell::WindowEvent& e) { seen.push_back("first " + std::to_string(e.width)); });
  w->report({shell::WindowEvent::Kind::Resized, 1});  // before the queued request: not seen
  shell::run_main_queue();
  w->report_later({shell::WindowEvent::Kind::Resized, 2});
  w->watch_events([&](const shell::WindowEvent& e) { seen.push_back("second " + std::to_string(e.width)); });
  shell::run_main_queue();
  w->report({shell::WindowEvent::Kind::Resized, 3});
  EXPECT_THAT(seen, ElementsAre("first 2", "first 3", "second 3"));
}

TEST(WindowOperations, WithoutAWindowOrBackendFail) {
  EXPECT_FALSE(shell::center_window(nullptr));
  EXPECT_FALSE(shell::query_fullscreen(nullptr));
  auto app = std::make_shared<shell::App>();
  EXPECT_FALSE(shell::build_window(app, {}));
  EXPECT_FALSE(shell::find_window(app, "main"));
  EXPECT_THAT(shell::list_windows(app), IsEmpty());
}

}  // namespace
