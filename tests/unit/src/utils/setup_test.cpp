// The set-up routine, the window-state restore and saving, and the second-launch activation,
// against a recording window manager and the real key-value store on a temporary folder.

#include "tests/unit/src/utils/fake_windows.hpp"

#include "shell/core/fatal.hpp"
#include "shell/core/task_runner.hpp"
#include "shell/plugins/store/store.hpp"
#include "src/utils/init.hpp"
#include "tests/unit/shell/plugins/store/manual_store_timer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace init = brenvolt_lib::utils::init;
using init_test::FakeWindowManager;
using json = nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// The store file lives under XDG_DATA_HOME in a folder of this name, as store_file shows.
constexpr const char* identifier = "com.brenvolt.init-test";
// Passed to the set-up routine; the built plan must carry it as its only page script.
const std::string test_script = "console.log('page script');\n";

class InitTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern must be a writable array; its result is
    // copied into root_ before the array goes out of scope.
    char pattern[] = "/tmp/init-test-XXXXXX";
    root_ = mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    // The application starts only after XDG_DATA_HOME points at the temporary folder, so its store
    // reads and writes there.
    start_app();
  }
  // A new application, as at the next start: its key-value store reads the file afresh.
  void start_app() {
    // A fresh manager on each start, so the calls of an earlier start are gone.
    windows_ = std::make_shared<FakeWindowManager>();
    app_ = std::make_shared<shell::App>();
    app_->identifier = identifier;
    app_->windows = windows_;
    // Every application's store shares the fixture's timer, which outlives each application.
    auto store = std::make_shared<shell::StorePlugin>(save_timer_);
    app_->plugins.push_back(store);
    ASSERT_TRUE(store->initialise(app_));
  }
  void TearDown() override {
    // The application, and with it the store, is let go first; only then are the saves waiting on
    // the timer dropped and the folder removed.
    app_.reset();
    // A store let go with a save pending hands the save to its timer: none may land in the
    // folder as it is removed.
    save_timer_->forget_waiting();
    fs::remove_all(root_);
  }

  fs::path store_file() const { return fs::path(root_) / identifier / "app_data.json"; }

  void write_store_file(const std::string& text) {
    // The folder is made first, because it exists only once something has been saved; the text is
    // written raw, even when it is not valid JSON.
    fs::create_directories(store_file().parent_path());
    std::ofstream(store_file()) << text;
  }

  shell::StoreHandle store() {
    // Opens the same named store the set-up routine reads and the window watcher writes.
    auto s = shell::open_store(app_, "app_data.json");
    if (!s) ADD_FAILURE() << s.error();
    return *s;
  }

  void run_setup(const std::string& config = init::make_main_window_config("https://site.test")) {
    // Runs the routine's task until it finishes, so every window operation is recorded when this
    // returns.
    shell::run_to_completion(init::resolve_setup_with(app_, config, test_script));
  }

  // The window operations of the restore, without the set-up routine's own steps.
  std::vector<std::string> restore_calls() const {
    // Leaves out plan, build, reveal and focus, keeping the restore's centre, move, resize,
    // full-screen and maximize lines.
    std::vector<std::string> out;
    for (const auto& c : windows_->calls)
      if (!c.starts_with("plan") && !c.starts_with("build") && !c.starts_with("reveal") && !c.starts_with("focus"))
        out.push_back(c);
    return out;
  }

  std::string root_;
  // Automatic saves wait on it; it moves only when a test moves it.
  std::shared_ptr<ManualStoreTimer> save_timer_ = std::make_shared<ManualStoreTimer>();
  std::shared_ptr<FakeWindowManager> windows_;
  shell::AppHandle app_;
};

// On a first start the window is planned and built hidden, centred because the store is empty,
// then revealed and focused, in that order.
TEST_F(InitTest, FirstStartBuildsHiddenCentresThenWatchesRevealsAndFocuses) {
  run_setup();
  EXPECT_THAT(windows_->calls,
              ElementsAre("plan main", "build main", "center main", "reveal main", "focus main"));
  ASSERT_TRUE(windows_->built_plan);
  // The window is built hidden, so the restore runs before it is shown.
  EXPECT_FALSE(windows_->built_plan->config.visible);
  EXPECT_EQ(windows_->built_plan->config.url, "https://site.test");
  EXPECT_THAT(windows_->built_plan->page_scripts, ElementsAre(test_script));
  // The routine writes nothing: no file, an empty store.
  EXPECT_FALSE(fs::exists(store_file()));
  EXPECT_EQ(store()->size(), 0u);
  // save_window_state watches the window: a notification asks the three queries, once.
  windows_->calls.clear();
  // Runs what the routine left queued for the main thread before the event is fired.
  shell::run_main_queue();
  // With every query answering false (the manager's defaults), all three queries are asked, once
  // each.
  windows_->built->fire(shell::WindowEvent{.kind = shell::WindowEvent::Kind::Resized, .width = 640, .height = 480});
  EXPECT_THAT(windows_->calls, ElementsAre("ask maximized main", "ask minimized main", "ask fullscreen main"));
}

TEST_F(InitTest, TheProductRoutineUsesTheEmbeddedTexts) {
  // The routine without arguments uses the embedded configuration and page script.
  shell::run_to_completion(init::resolve_setup(app_));
  ASSERT_TRUE(windows_->built_plan);
  EXPECT_EQ(windows_->built_plan->config.title, "Dovrin");
  EXPECT_THAT(windows_->built_plan->config.url, testing::StartsWith("https://"));
  EXPECT_THAT(windows_->built_plan->page_scripts, ElementsAre(std::string(init::PAGE_INIT_SCRIPT)));
}

// store is the raw file text; calls are the expected restore operations; config_change names a key
// whose false in the configuration text is switched to true.
struct RestoreCase {
  const char* name;
  std::string store;
  std::vector<std::string> calls;
  std::string config_change = "";  // a record flag set to true
};
// Lets gtest print a case by its name in failure messages.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }


class Restore : public InitTest, public testing::WithParamInterface<RestoreCase> {};

TEST_P(Restore, MakesTheWindowOperationsInOrder) {
  const auto& c = GetParam();
  write_store_file(c.store);
  std::string config = init::make_main_window_config("https://site.test");
  // The switch finds the exact text "key":false, so it expects the configuration as compact JSON
  // with no space after the colon.
  if (!c.config_change.empty()) {
    const std::string from = "\"" + c.config_change + "\":false";
    config.replace(config.find(from), from.size(), "\"" + c.config_change + "\":true");
  }
  // None of these stores may warn, so standard error is captured and must stay empty.
  testing::internal::CaptureStderr();
  run_setup(config);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(restore_calls(), c.calls);
  EXPECT_THAT(warnings, IsEmpty());
}

// A position is used only when both x and y are above zero before rounding, so 0.4 still moves to
// 0 0; coordinates round halves away from zero and saturate at 2147483647. A size needs positive
// width and height, rounds the same way and saturates at 4294967295. Without a usable position the
// window is centred, and the centre flag wins over a stored position. Full screen comes before
// maximized, and maximized leaves out the size.
INSTANTIATE_TEST_SUITE_P(
    InitTest, Restore,
    testing::Values(
        RestoreCase{"empty_store", "{}", {"center main"}},
        RestoreCase{"damaged_file", "{\"window_size\":", {"center main"}},
        RestoreCase{"position_and_size",
                    R"({"window_position":{"x":100,"y":200},"window_size":{"width":800,"height":600}})",
                    {"move main 100 200", "resize main 800 600"}},
        RestoreCase{"position_one_one", R"({"window_position":{"x":1,"y":1}})", {"move main 1 1"}},
        RestoreCase{"x_zero", R"({"window_position":{"x":0,"y":50}})", {"center main"}},
        RestoreCase{"y_zero", R"({"window_position":{"x":50,"y":0}})", {"center main"}},
        RestoreCase{"negative", R"({"window_position":{"x":-10,"y":50}})", {"center main"}},
        RestoreCase{"fraction_below_half", R"({"window_position":{"x":0.4,"y":0.4}})", {"move main 0 0"}},
        RestoreCase{"halves_away_from_zero", R"({"window_position":{"x":10.5,"y":20.5}})", {"move main 11 21"}},
        RestoreCase{"half_and_below", R"({"window_position":{"x":100.5,"y":200.4}})", {"move main 101 200"}},
        RestoreCase{"position_saturates", R"({"window_position":{"x":1e12,"y":3000000000}})",
                    {"move main 2147483647 2147483647"}},
        RestoreCase{"center_flag_wins_over_position", R"({"window_position":{"x":100,"y":200}})", {"center main"},
                    "center"},
        RestoreCase{"fullscreen_and_maximized",
                    R"({"window_position":{"x":5,"y":6},"window_size":{"width":800,"height":600},)"
                    R"("fullscreen":true,"maximized":true})",
                    {"move main 5 6", "fullscreen main on"}},
        // "maximized" is not read after full screen: a malformed value there gives no warning.
        RestoreCase{"fullscreen_skips_maximized", R"({"fullscreen":true,"maximized":"yes"})",
                    {"center main", "fullscreen main on"}},
        RestoreCase{"maximized_skips_size",
                    R"({"window_position":{"x":5,"y":6},"window_size":{"width":800,"height":600},"maximized":true})",
                    {"move main 5 6", "maximize main"}},
        RestoreCase{"states_false", R"({"window_size":{"width":800,"height":600},"maximized":false,"fullscreen":false})",
                    {"center main", "resize main 800 600"}},
        RestoreCase{"fullscreen_flag", R"({"fullscreen":false,"maximized":true})", {"center main", "fullscreen main on"},
                    "fullscreen"},
        RestoreCase{"maximized_flag", R"({"window_size":{"width":800,"height":600}})", {"center main", "maximize main"},
                    "maximized"},
        RestoreCase{"zero_width", R"({"window_size":{"width":0,"height":700}})", {"center main"}},
        RestoreCase{"negative_height", R"({"window_size":{"width":700,"height":-1}})", {"center main"}},
        RestoreCase{"fractional_width", R"({"window_size":{"width":1024.5,"height":700}})",
                    {"center main", "resize main 1025 700"}},
        RestoreCase{"small_fraction", R"({"window_size":{"width":0.3,"height":0.3}})", {"center main", "resize main 0 0"}},
        RestoreCase{"size_saturates", R"({"window_size":{"width":5000000000,"height":700}})",
                    {"center main", "resize main 4294967295 700"}},
        RestoreCase{"number_forms", R"({"window_size":{"width":1200.0,"height":1.2e3}})",
                    {"center main", "resize main 1200 1200"}},
        RestoreCase{"extra_members_ignored",
                    R"({"window_size":{"width":800,"height":600,"depth":3},"window_position":{"x":7,"y":8,"z":9},"other":1})",
                    {"move main 7 8", "resize main 800 600"}},
        RestoreCase{"top_level_key_case_matters", R"({"Window_Size":{"width":800,"height":600}})", {"center main"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InitTest, MalformedStoredValuesCountAsAbsentWithAWarning) {
  // Each value is malformed differently: a key of another case inside the size, an array for the
  // position, a number for full screen and null for maximized.
  write_store_file(R"({"window_size":{"Width":800,"height":600},"window_position":[1,2],)"
                   R"("fullscreen":1,"maximized":null})");
  testing::internal::CaptureStderr();
  run_setup();
  const std::string warnings = testing::internal::GetCapturedStderr();
  // Each malformed value counts as absent, so the window is only centred, and each key is named in
  // a warning.
  EXPECT_THAT(restore_calls(), ElementsAre("center main"));
  for (const char* key : {"\"window_size\"", "\"window_position\"", "\"fullscreen\"", "\"maximized\""})
    EXPECT_THAT(warnings, HasSubstr(key));
  // The restore changes nothing in the store.
  EXPECT_EQ(store()->get("fullscreen"), json(1));
}

TEST_F(InitTest, TheRegisteredHandlerWritesTheSameStoreThroughItsOwnWindowCopy) {
  // The watcher registered by the routine writes the same store that store() opens, so the event's
  // size is readable here.
  run_setup();
  windows_->calls.clear();
  shell::run_main_queue();
  windows_->built->fire(shell::WindowEvent{.kind = shell::WindowEvent::Kind::Resized, .width = 640, .height = 480});
  EXPECT_THAT(windows_->calls, ElementsAre("ask maximized main", "ask minimized main", "ask fullscreen main"));
  // 640 by 480 is written because the window is neither maximized nor minimized.
  EXPECT_EQ(store()->get("window_size"), json({{"width", 640}, {"height", 480}}));
}

// operation is the step to fail, store is file text that makes the restore reach that step, and
// message is part of the expected stop text.
struct FailingStep {
  const char* operation;
  std::string store;
  const char* message;
};
void PrintTo(const FailingStep& c, std::ostream* os) { *os << c.operation; }


class SetupFailure : public InitTest, public testing::WithParamInterface<FailingStep> {};

// A failing step throws a FatalStop naming the step and the window's error, and the window is
// never revealed.
TEST_P(SetupFailure, IsAFatalStopNamingTheStepAndTheError) {
  write_store_file(GetParam().store);
  windows_->failing.insert(GetParam().operation);
  try {
    run_setup();
    FAIL() << "no fatal stop";
  } catch (const shell::FatalStop& stop) {
    EXPECT_THAT(stop.message, HasSubstr(GetParam().message));
  }
  EXPECT_THAT(windows_->calls, testing::Not(testing::Contains("reveal main")));
}

// The move and resize steps need a stored position or size to run at all; the resize message is
// matched only by its start.
INSTANTIATE_TEST_SUITE_P(
    InitTest, SetupFailure,
    testing::Values(FailingStep{"plan", "{}", "can't plan the main window: no plan today"},
                    FailingStep{"build", "{}", "can't build the main window: no display"},
                    FailingStep{"center", "{}", "can't centre the main window: the event loop has ended"},
                    FailingStep{"move", R"({"window_position":{"x":3,"y":3}})", "can't move the main window"},
                    FailingStep{"fullscreen", R"({"fullscreen":true})", "can't make the main window full screen"},
                    FailingStep{"maximize", R"({"maximized":true})", "can't maximize the main window"},
                    FailingStep{"resize", R"({"window_size":{"width":3,"height":3}})", "can't give the main window"}),
    [](const auto& info) { return std::string(info.param.operation); });

TEST_F(InitTest, RevealAndFocusFailuresAreFatalStops) {
  windows_->failing = {"focus"};
  EXPECT_THROW(run_setup(), shell::FatalStop);
  // The failed focus is the last call recorded: nothing runs after it.
  EXPECT_EQ(windows_->calls.back(), "focus main");
}

TEST_F(InitTest, AConfigurationThatDoesNotParseStopsBeforeAnyWindow) {
  try {
    // The appended "x" makes the configuration unreadable, so the routine stops before planning
    // any window.
    run_setup(init::make_main_window_config("https://site.test") + "x");
    FAIL() << "no fatal stop";
  } catch (const shell::FatalStop& stop) {
    EXPECT_THAT(stop.message, HasSubstr("can't read the main window's configuration"));
  }
  EXPECT_THAT(windows_->calls, IsEmpty());
}

TEST_F(InitTest, NoKeyValueStoreIsAFatalStopBeforeTheRestore) {
  // Clearing the plugins removes the key-value store: the window is still planned and built, but
  // the stop comes before the restore, so there is no centre.
  app_->plugins.clear();
  EXPECT_THROW(run_setup(), shell::FatalStop);
  EXPECT_THAT(windows_->calls, ElementsAre("plan main", "build main"));
}

// save_window_state: the queries it asks and what it writes, case by case.
struct SaveCase {
  const char* name;
  shell::WindowEvent event;
  // Overrides of the manager's default answers; a query not listed here answers false.
  std::map<std::string, std::expected<bool, std::string>> answers;
  // Query names in the order they must be asked.
  std::vector<std::string> queries;
  json written;  // the store's entries afterwards (it starts with an unrelated key only)
};
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }


class Save : public InitTest, public testing::WithParamInterface<SaveCase> {};

// Builds a Resized event; resized and moved keep the case table short.
const auto resized = [](std::uint32_t w, std::uint32_t h) {
  return shell::WindowEvent{.kind = shell::WindowEvent::Kind::Resized, .width = w, .height = h};
};
const auto moved = [](std::int32_t x, std::int32_t y) {
  return shell::WindowEvent{.kind = shell::WindowEvent::Kind::Moved, .x = x, .y = y};
};
// The error a query answers once the event loop has ended; save_window_state treats it as false.
const std::unexpected<std::string> gone{"the event loop has ended"};

TEST_P(Save, AsksAndWritesInOrder) {
  const auto& c = GetParam();
  auto s = store();
  // An unrelated key that must survive every save untouched.
  s->set("keep", "me");
  // A window the manager does not list, so nothing else adds calls.
  auto window = windows_->window("main");
  for (auto& [query, answer] : c.answers) windows_->answers[query] = answer;
  // What the store holds when full screen is asked: the size and "maximized" come before it.
  std::optional<json> at_fullscreen_query;
  // Takes a snapshot of the store at the full-screen query.
  windows_->on_query = [&](const std::string& q) {
    if (q == "fullscreen") at_fullscreen_query = s->entries();
  };

  init::save_window_state(window, s, c.event);

  std::vector<std::string> expected_queries;
  for (const auto& q : c.queries) expected_queries.push_back("ask " + q + " main");
  EXPECT_EQ(windows_->calls, expected_queries);
  json expected = c.written;
  expected["keep"] = "me";
  EXPECT_EQ(s->entries(), expected);
  // The snapshot equals the final entries without "fullscreen", so the other entries are written
  // before full screen is asked, and "fullscreen" itself is written after.
  if (at_fullscreen_query) {
    json before = expected;
    before.erase("fullscreen");
    EXPECT_EQ(*at_fullscreen_query, before);
  }
}

// On a resize, maximized is asked first; if it is true, minimized is skipped and no size is
// written. A zero width or height also skips minimized, and a minimized window writes no size.
// Full screen is always asked and written. A move asks minimized then maximized, but only when
// both coordinates are above zero, and writes the position only when both answers are false. Other
// kinds of event ask and write nothing.
INSTANTIATE_TEST_SUITE_P(
    InitTest, Save,
    testing::Values(
        SaveCase{"resized_maximized", resized(800, 600), {{"maximized", true}, {"fullscreen", true}},
                 {"maximized", "fullscreen"}, {{"maximized", true}, {"fullscreen", true}}},
        SaveCase{"resized_zero_width", resized(0, 600), {}, {"maximized", "fullscreen"}, {{"fullscreen", false}}},
        SaveCase{"resized_zero_height", resized(800, 0), {}, {"maximized", "fullscreen"}, {{"fullscreen", false}}},
        SaveCase{"resized_minimized", resized(800, 600), {{"minimized", true}}, {"maximized", "minimized", "fullscreen"},
                 {{"fullscreen", false}}},
        SaveCase{"resized_normal", resized(500, 900), {}, {"maximized", "minimized", "fullscreen"},
                 {{"window_size", {{"width", 500}, {"height", 900}}}, {"maximized", false}, {"fullscreen", false}}},
        SaveCase{"resized_largest", resized(4294967295u, 1), {{"fullscreen", true}},
                 {"maximized", "minimized", "fullscreen"},
                 {{"window_size", {{"width", 4294967295u}, {"height", 1}}}, {"maximized", false}, {"fullscreen", true}}},
        SaveCase{"resized_every_query_fails", resized(500, 900),
                 {{"maximized", gone}, {"minimized", gone}, {"fullscreen", gone}},
                 {"maximized", "minimized", "fullscreen"},
                 {{"window_size", {{"width", 500}, {"height", 900}}}, {"maximized", false}, {"fullscreen", false}}},
        SaveCase{"moved_normal", moved(1, 1), {}, {"minimized", "maximized"}, {{"window_position", {{"x", 1}, {"y", 1}}}}},
        SaveCase{"moved_largest", moved(2147483647, 7), {}, {"minimized", "maximized"},
                 {{"window_position", {{"x", 2147483647}, {"y", 7}}}}},
        SaveCase{"moved_x_zero", moved(0, 10), {}, {}, json::object()},
        SaveCase{"moved_y_negative", moved(10, -5), {}, {}, json::object()},
        SaveCase{"moved_minimized", moved(10, 10), {{"minimized", true}}, {"minimized"}, json::object()},
        SaveCase{"moved_maximized", moved(10, 10), {{"maximized", true}}, {"minimized", "maximized"}, json::object()},
        SaveCase{"moved_every_query_fails", moved(10, 20), {{"maximized", gone}, {"minimized", gone}},
                 {"minimized", "maximized"}, {{"window_position", {{"x", 10}, {"y", 20}}}}},
        SaveCase{"close_requested", {.kind = shell::WindowEvent::Kind::CloseRequested}, {}, {}, json::object()},
        SaveCase{"focused", {.kind = shell::WindowEvent::Kind::Focused, .focused = true}, {}, {}, json::object()},
        SaveCase{"scale_factor", {.kind = shell::WindowEvent::Kind::ScaleFactorChanged}, {}, {}, json::object()},
        SaveCase{"destroyed", {.kind = shell::WindowEvent::Kind::Destroyed}, {}, {}, json::object()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InitTest, AMaximizedWindowKeepsItsEarlierNormalSizeStored) {
  auto s = store();
  auto window = windows_->window("main");
  // 700 by 500 is stored while the window is normal.
  init::save_window_state(window, s, resized(700, 500));
  windows_->answers["maximized"] = true;
  // A maximized resize changes only "maximized", and the move to 0 0 writes nothing, so the
  // earlier size stays.
  init::save_window_state(window, s, resized(1920, 1080));
  init::save_window_state(window, s, moved(0, 0));
  EXPECT_EQ(s->get("window_size"), json({{"width", 700}, {"height", 500}}));
  EXPECT_EQ(s->get("maximized"), json(true));
  // Whole numbers, unsigned, so the file shows plain digits, "height" before "width".
  EXPECT_TRUE(s->get("window_size")->at("width").is_number_unsigned());
  ASSERT_TRUE(s->save());
  std::ifstream in(store_file());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The saved file is indented by two spaces, with the keys sorted.
  EXPECT_THAT(text, HasSubstr("\"window_size\": {\n    \"height\": 500,\n    \"width\": 700\n  }"));
}

TEST_F(InitTest, WhatSaveWritesRestoresExactlyAtTheNextStart) {
  auto s = store();
  auto window = windows_->window("main");
  init::save_window_state(window, s, resized(1234, 987));
  init::save_window_state(window, s, moved(321, 45));
  ASSERT_TRUE(s->save());
  // The handle is let go and a new application reads the saved file, as at the next start.
  s.reset();
  start_app();
  run_setup();
  // The values written by the saves come back unchanged as the move and resize of the restore.
  EXPECT_THAT(restore_calls(), ElementsAre("move main 321 45", "resize main 1234 987"));
}

// show_window.
TEST_F(InitTest, ShowWindowUnminimizesThenFocusesMain) {
  // open clears the calls of building, so only show_window's own calls remain.
  windows_->open({"other", "main"});
  init::show_window(app_);
  EXPECT_THAT(windows_->calls, ElementsAre("unminimize main", "focus main"));
}

TEST_F(InitTest, ShowWindowWithoutMainFocusesAnotherWindowOnly) {
  windows_->open({"other"});
  init::show_window(app_);
  // Without "main", another window is focused and nothing is unminimized.
  EXPECT_THAT(windows_->calls, ElementsAre("focus other"));
}

TEST_F(InitTest, ShowWindowWithNoWindowSaysSoAndReturns) {
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(init::show_window(app_));
  // With no window, the message goes to standard error and nothing is thrown.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Sorry, no window found\n");
  EXPECT_THAT(windows_->calls, IsEmpty());
}

TEST_F(InitTest, ShowWindowFailuresAreFatalStopsWithTheirMessages) {
  // Each case holds the labels to open, the operations to fail, the exact stop message and the
  // calls made.
  const std::vector<std::tuple<std::vector<std::string>, std::set<std::string>, std::string, std::vector<std::string>>>
      cases{
          {{"main"}, {"unminimize"}, "Sorry, can't unminimize window: the event loop has ended", {"unminimize main"}},
          {{"main"}, {"focus"}, "Sorry, can't focus window: the event loop has ended", {"unminimize main", "focus main"}},
          {{"other"}, {"focus"}, "Can't Bring Window to Focus: the event loop has ended", {"focus other"}},
      };
  for (const auto& [labels, failing, message, calls] : cases) {
    // Each case starts a new application, so earlier windows and failures do not carry over.
    start_app();
    windows_->open(labels);
    windows_->failing = failing;
    try {
      init::show_window(app_);
      ADD_FAILURE() << "no fatal stop for " << message;
    } catch (const shell::FatalStop& stop) {
      EXPECT_EQ(stop.message, message);
    }
    EXPECT_EQ(windows_->calls, calls);
  }
}

// Both conversions round halves away from zero for either sign; positions saturate at both ends of
// the 32-bit signed range, and sizes saturate at 4294967295 and turn negatives into 0.
TEST(PixelConversion, RoundsHalvesAwayFromZeroAndSaturates) {
  EXPECT_EQ(init::to_position_pixels(10.5), 11);
  EXPECT_EQ(init::to_position_pixels(0.4), 0);
  EXPECT_EQ(init::to_position_pixels(-10.5), -11);
  EXPECT_EQ(init::to_position_pixels(2147483646.6), 2147483647);
  EXPECT_EQ(init::to_position_pixels(1e300), 2147483647);
  EXPECT_EQ(init::to_position_pixels(-1e300), -2147483647 - 1);
  EXPECT_EQ(init::to_size_pixels(1024.5), 1025u);
  EXPECT_EQ(init::to_size_pixels(4294967294.5), 4294967295u);
  EXPECT_EQ(init::to_size_pixels(5e9), 4294967295u);
  EXPECT_EQ(init::to_size_pixels(-3), 0u);
}

TEST(PageInitScript, IsFilledInWithTheBuildsValues) {
  const std::string_view script = init::PAGE_INIT_SCRIPT;
  EXPECT_TRUE(script.ends_with("\n"));
  // The embedded script must end with a newline and keep no '@', which marks a placeholder.
  EXPECT_EQ(script.find('@'), script.npos) << "a placeholder is left";
  // The identifier follows "?id=" and ends at a closing quote.
  EXPECT_THAT(std::string(script), testing::ContainsRegex("\\?id=[A-Za-z0-9_-]+\""));
}

TEST(PageInitScript, VariantsPutOneIdentifierInBothPlaces) {
  auto script = init::make_page_init_script("http://127.0.0.1:9/gtag/js", "G-TEST1");
  ASSERT_TRUE(script) << script.error();
  // One identifier goes into both the script's URL query and its config call.
  EXPECT_THAT(*script, HasSubstr("\"http://127.0.0.1:9/gtag/js?id=G-TEST1\""));
  EXPECT_THAT(*script, HasSubstr("gtag('config', 'G-TEST1')"));
  EXPECT_EQ(script->find('@'), script->npos);
  // An identifier with a quote or semicolon, an empty identifier and a URL with a quote are all
  // refused.
  EXPECT_FALSE(init::make_page_init_script("http://x", "G-1');alert(1);//"));
  EXPECT_FALSE(init::make_page_init_script("http://x", ""));
  EXPECT_FALSE(init::make_page_init_script("http://x\"+alert(1)+\"", "G-1"));
}

}  // namespace
