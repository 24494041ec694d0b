// The web view service's handlers against fake windows and web views: the web view a call names
// (the caller's own by default), its place, size, focus, zoom, background and inspector, web
// views placed in a window, the print dialog and clearing the browsing data; and what each
// refuses, the backend's refusals included.

#include "shell/core/lifetime/main_queue.hpp"
#include "shell/services/builtin_services.hpp"
#include "tests/support/fake_window.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using test_support::Answer;
using test_support::Caller;
using test_support::FakeWebView;
using test_support::FakeWindow;
using test_support::rejected;
using test_support::resolved;
using json = nlohmann::json;

// Windows with a web view of their own, whose calls are logged as "main zoom 1.5"; the calls
// named in `failing` are refused. Clearing the browsing data waits for the test.
class FakeWindows : public shell::WindowManager {
 public:
  // Each call the backend takes is logged as the window's label followed by the call's line; a
  // refused call is never logged, so the log holds only what reached the backend.
  std::vector<std::string> log;
  // Matched against a call's name, such as "zoom", "focus" or "add"; a match refuses with "the
  // backend refused" before anything is logged.
  std::set<std::string> failing;
  // The fake window built under each label; a later build with the same label replaces the earlier
  // entry.
  std::map<std::string, std::shared_ptr<FakeWindow>> made;
  // The completion of the last request to clear the browsing data, kept uncalled so the test
  // decides when and how the clearing ends.
  std::function<void(std::expected<void, std::string>)> clearing;

 protected:
  std::expected<shell::WindowRef, std::string> build_window_impl(shell::WindowPlan plan) override {
    auto w = std::make_shared<FakeWindow>(plan.config.label, [this](const test_support::WindowCall& c) -> shell::OpResult {
      if (failing.contains(c.name)) return std::unexpected(std::string("the backend refused"));
      log.push_back(c.window + " " + c.line());
      return {};
    });
    // Gives each window the web view that fills it, which own() reads and which the calls name by
    // the window's label.
    w->with_own_webview();
    made[plan.config.label] = w;
    return w;
  }
  // The completion is stored rather than called, so the service's answer waits until the test
  // calls it.
  void clear_browsing_data_impl(std::function<void(std::expected<void, std::string>)> done) override {
    clearing = std::move(done);
  }
};

class WebviewService : public ::testing::Test {
 protected:
  // The main thread is marked before the windows are built, and the queue is run afterwards so
  // that what building them queued has run before a test begins.
  void SetUp() override {
    shell::mark_main_thread();
    app->windows = windows;
    ASSERT_TRUE(test_support::build_windows(*windows, {"main", "other"}));
    shell::run_main_queue();
  }
  // Runs what a test left queued before the fixture goes away.
  void TearDown() override { shell::run_main_queue(); }
  // The caller names only the app, so a call without a label reaches the web view of "main", as
  // the first test shows.
  Answer call(std::string_view command, json args) { return call_service(*service, command, std::move(args), Caller{app}); }
  FakeWebView& own(const std::string& window) { return *windows->made.at(window)->own_webview; }

  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  shell::AppHandle app = std::make_shared<shell::App>();
  std::shared_ptr<shell::Service> service = shell::make_webview_service();
};

TEST_F(WebviewService, ChangesReachTheCallersWebViewOrTheOneNamed) {
  EXPECT_EQ(call("set_webview_zoom", {{"value", 1.5}}), resolved(nullptr));
  EXPECT_EQ(call("set_webview_focus", {{"label", "other"}}), resolved(nullptr));
  // The colour is given without alpha and reaches the backend as 1 2 3 255, opaque.
  EXPECT_EQ(call("set_webview_background_color", {{"color", {1, 2, 3}}}), resolved(nullptr));
  EXPECT_EQ(call("internal_toggle_devtools", json::object()), resolved(nullptr));
  EXPECT_EQ(windows->log, (std::vector<std::string>{"main zoom 1.5", "other focus", "main background 1 2 3 255",
                                                    "main inspector"}));
  // The labels of the web views the windows hold, one for each window built in SetUp.
  EXPECT_EQ(call("get_all_webviews", json::object()), resolved({"main", "other"}));
}

TEST_F(WebviewService, RefusalsOfTheArgumentsAndOfTheBackend) {
  const std::pair<const char*, json> refused[] = {
      {"set_webview_focus", {{"label", "nowhere"}}},
      {"webview_size", {{"label", "nowhere"}}},
      {"set_webview_zoom", {{"label", "nowhere"}, {"value", 1}}},
  };
  for (const auto& [command, args] : refused)
    EXPECT_EQ(call(command, args), rejected("webview." + std::string(command) + ": no web view is labelled \"nowhere\"")) << command;
  // A zoom must be above zero; the refusal prints 0 as 0.0.
  EXPECT_EQ(call("set_webview_zoom", {{"value", 0}}), rejected("webview.set_webview_zoom: the zoom 0.0 must be above zero"));
  EXPECT_FALSE(call("set_webview_background_color", {{"color", "no colour"}}).ok);
  EXPECT_FALSE(call("set_webview_position", {{"x", 1}, {"y", 1}, {"unit", "inches"}}).ok);
  // None of the refusals above reached the backend: the arguments are checked first.
  EXPECT_TRUE(windows->log.empty());

  // From here the backend refuses these two calls, and the answer names the web view whose backend
  // refused.
  windows->failing = {"zoom", "focus"};
  EXPECT_EQ(call("set_webview_zoom", {{"value", 2}}), rejected("webview.set_webview_zoom: the web view \"main\": the backend refused"));
  EXPECT_EQ(call("set_webview_focus", json::object()), rejected("webview.set_webview_focus: the web view \"main\": the backend refused"));
}

TEST_F(WebviewService, PlaceAndSizeAreReadAndSetInTheUnitAsked) {
  ASSERT_EQ(call("create_webview", {{"windowLabel", nullptr}, {"label", "side"}, {"url", "https://site.test/"}, {"x", 10},
                                    {"y", 20}, {"width", 800}, {"height", 600}, {"unit", "physical"}}),
            resolved("side"));
  FakeWebView& side = *windows->made.at("main")->added.front();
  // The scale is set after the web view is made, so its creation with physical pixels is
  // unaffected.
  side.scale = 2;
  // Cleared so that only the two setting calls below are compared.
  windows->log.clear();
  EXPECT_EQ(call("webview_position", {{"label", "side"}}), resolved({{"x", 10}, {"y", 20}}));
  EXPECT_EQ(call("webview_size", {{"label", "side"}}), resolved({{"width", 800}, {"height", 600}}));
  // Logical pixels are the scale's multiple; physical ones are taken as they are.
  EXPECT_EQ(call("set_webview_position", {{"label", "side"}, {"x", 5}, {"y", 6}}), resolved(nullptr));
  EXPECT_EQ(call("set_webview_size", {{"label", "side"}, {"width", 300}, {"height", 200}, {"unit", "physical"}}),
            resolved(nullptr));
  // Each change sets the whole bounds: the position (5, 6) logical at scale 2 becomes 10 12 and
  // keeps 800x600, and the physical size 300x200 keeps the place 10 12.
  EXPECT_EQ(windows->log, (std::vector<std::string>{"side bounds 10 12 800x600", "side bounds 10 12 300x200"}));
  // The web view that fills its window has the window's place.
  EXPECT_EQ(call("set_webview_size", {{"width", 300}, {"height", 200}}),
            rejected("webview.set_webview_size: the web view \"main\": the web view \"main\" fills its window; move or "
                     "resize the window instead"));
}

// A null windowLabel places the web view in the caller's window, "main", as the test above shows.
TEST_F(WebviewService, AWebViewIsPlacedInTheWindowNamedAtItsAddress) {
  const Answer made = call("create_webview", {{"windowLabel", "other"}, {"label", "side"}, {"url", "https://site.test/"},
                                              {"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}});
  EXPECT_EQ(made, resolved("side"));
  ASSERT_EQ(windows->made.at("other")->added.size(), 1u);
  const FakeWebView& side = *windows->made.at("other")->added.front();
  EXPECT_EQ(side.address, "https://site.test/");
  EXPECT_EQ(side.window_label, "other");
  EXPECT_EQ(call("webview_size", {{"label", "side"}}), resolved({{"width", 30}, {"height", 40}}));
  EXPECT_EQ(call("get_all_webviews", json::object()), resolved({"main", "other", "side"}));

  EXPECT_EQ(call("create_webview", {{"windowLabel", "nowhere"}, {"label", "x"}, {"url", "https://site.test/"},
                                    {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}),
            rejected("webview.create_webview: no window is labelled \"nowhere\""));
  // The backend refusing to add the web view refuses the creation, named by the new web view's
  // label.
  windows->failing = {"add"};
  EXPECT_EQ(call("create_webview", {{"windowLabel", nullptr}, {"label", "y"}, {"url", "https://site.test/"}, {"x", 0},
                                    {"y", 0}, {"width", 1}, {"height", 1}}),
            rejected("webview.create_webview: the web view \"y\": the backend refused"));
}

TEST_F(WebviewService, PrintAndClearingAnswerWhenTheBackendIsDone) {
  // Kept as a recorded call, since printing answers only once the dialog's completion is called.
  test_support::RecordedCall printing("plugin:webview|print", json::object(), app);
  EXPECT_TRUE(service->handle_command("print", std::move(printing.call)));
  EXPECT_TRUE(printing.answers().empty());  // the dialog is open
  ASSERT_TRUE(own("main").printing);
  // The backend's failure is wrapped with the command's name and the web view's label.
  own("main").printing(std::unexpected(std::string("the printer caught fire")));
  EXPECT_EQ(printing.only_answer(), rejected("webview.print: the web view \"main\": the printer caught fire"));

  test_support::RecordedCall clearing("plugin:webview|clear_all_browsing_data", json::object(), app);
  EXPECT_TRUE(service->handle_command("clear_all_browsing_data", std::move(clearing.call)));
  // The request to clear the browsing data reaches the fake windows only once the main queue runs.
  shell::run_main_queue();
  EXPECT_TRUE(clearing.answers().empty());
  ASSERT_TRUE(windows->clearing);
  // The clearing succeeds; its answer is delivered through the main queue, run next.
  windows->clearing({});
  shell::run_main_queue();
  EXPECT_EQ(clearing.only_answer(), resolved(nullptr));
}

}  // namespace
