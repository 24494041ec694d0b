// The window service: its geometry rules, its argument handling over a fake window backend, and
// the close request that a page may refuse (with the bound's timer in the test's hand).

#include "shell/core/calls/events.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/services/builtin_services.hpp"
#include "shell/services/common/geometry.hpp"
#include "shell/services/common/images.hpp"
#include "shell/services/common/labels.hpp"
#include "tests/support/fake_window.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <tuple>
#include <functional>
#include <string>
#include <vector>

namespace {

using shell::MonitorInfo;
using test_support::call_service;
using test_support::rejected;
using test_support::resolved;
namespace geo = shell::window_geometry;

// Builds a monitor whose work area is the monitor less a 30-pixel strip at its top, so
// monitor("left", 0, 120, 1920, 1080) has a work area at y 150 that is 1050 high, as the
// monitor_json check below expects; h is unsigned, so it should be at least 30.
MonitorInfo monitor(std::string name, int x, int y, unsigned w, unsigned h) {
  MonitorInfo m;
  m.name = std::move(name);
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  m.work_x = x;
  m.work_y = y + 30;
  m.work_width = w;
  m.work_height = h - 30;
  return m;
}

// Two monitors side by side, the left one starting below the top: the screen spans 3840x1200.
const std::vector<MonitorInfo> two = {monitor("left", 0, 120, 1920, 1080), monitor("right", 1920, 0, 1920, 1200)};

TEST(WindowGeometry, SizesAreCheckedInPhysicalPixelsAgainstTheWholeScreen) {
  // One size request and its expected answer: the size in physical pixels, or the message of the
  // refusal.
  struct Case {
    double w, h;
    geo::Unit unit;
    double scale;
    std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> want;
  };
  // The screen is the box around both monitors, x 0 to 3840 and y 0 to 1200. Sizes round to the
  // nearest pixel after scaling: 300.25 logical at scale 2 is 600.5, which becomes 601. 2000
  // logical at scale 2 is 4000 physical, past 3840, yet the message shows the size as it was
  // given. A negative side counts as too small, like zero.
  const Case cases[] = {
      {800, 600, geo::Unit::physical, 2, std::pair{800u, 600u}},
      {800.4, 600.6, geo::Unit::physical, 1, std::pair{800u, 601u}},
      {400, 300.25, geo::Unit::logical, 2, std::pair{800u, 601u}},
      {3840, 1200, geo::Unit::physical, 1, std::pair{3840u, 1200u}},
      {0, 10, geo::Unit::physical, 1,
       std::unexpected("the size 0x10 is too small: each side must be at least one pixel")},
      {10, -5, geo::Unit::logical, 1, std::unexpected("the size 10x-5 is too small: each side must be at least one pixel")},
      {3841, 10, geo::Unit::physical, 1,
       std::unexpected("the size 3841x10 is larger than the screen (3840x1200 physical pixels)")},
      {2000, 10, geo::Unit::logical, 2,
       std::unexpected("the size 2000x10 is larger than the screen (3840x1200 physical pixels)")},
  };
  // Streaming the requested size names the failing case in the output.
  for (const auto& c : cases) EXPECT_EQ(geo::checked_size(c.w, c.h, c.unit, c.scale, two), c.want) << c.w << "x" << c.h;
}

TEST(WindowGeometry, PositionsUnitsAndTheMonitorAtAPoint) {
  // Logical positions are multiplied by the scale: (-10, 20.5) at scale 2 is (-20, 41). A
  // coordinate of 3e9 does not fit the int the position pair holds, so it is refused.
  EXPECT_EQ(geo::checked_position(-10, 20.5, geo::Unit::logical, 2), (std::pair{-20, 41}));
  EXPECT_FALSE(geo::checked_position(3e9, 0, geo::Unit::physical, 1));
  // A missing unit means logical, and unit names match only in lower case.
  EXPECT_EQ(geo::unit_of(std::nullopt), geo::Unit::logical);
  EXPECT_EQ(geo::UnitArg::from_argument("physical")->value, geo::Unit::physical);
  EXPECT_FALSE(geo::UnitArg::from_argument("Physical"));

  // Each monitor covers x from its x up to, but not including, x + width, and the same for y.
  // (1919.5, 1199) is still inside the left monitor. (100, 50) is above the left one, which starts
  // at y 120, and left of the right one. x 3840 is past the right edge. An empty list has no
  // monitor anywhere.
  EXPECT_EQ(geo::monitor_at(two, 0, 120), 0u);
  EXPECT_EQ(geo::monitor_at(two, 1919.5, 1199), 0u);
  EXPECT_EQ(geo::monitor_at(two, 1920, 0), 1u);  // the right edge belongs to the next monitor
  EXPECT_EQ(geo::monitor_at(two, 100, 50), std::nullopt);  // above the lower left monitor
  EXPECT_EQ(geo::monitor_at(two, 3840, 10), std::nullopt);
  EXPECT_EQ(geo::monitor_at({}, 0, 0), std::nullopt);

  // The work area comes from monitor() above. monitor() never sets a scale, so the 1.0 comes from
  // MonitorInfo's own default.
  EXPECT_EQ(geo::monitor_json(two[0]), nlohmann::json::parse(R"({"name":"left","position":{"x":0,"y":120},
      "size":{"width":1920,"height":1080},"workArea":{"position":{"x":0,"y":150},"size":{"width":1920,"height":1050}},
      "scaleFactor":1.0})"));
  // An index past the end of the list gives JSON null instead of failing.
  EXPECT_EQ(geo::monitor_json_or_null(two, 5), nullptr);
}

// The shared fake window: the test sets its state, and its manager logs its changes as
// "main move -10 15".
using FakeWindow = test_support::FakeWindow;

// Builds FakeWindows whose every operation passes through one lambda. An operation listed in
// refusals returns its reason and leaves log untouched; any other is appended to log as "<window>
// <line>". Tests read log to see exactly what reached the backend.
class FakeManager : public shell::WindowManager {
 public:
  std::vector<std::string> log;
  // "<window> <operation>" that the backend refuses, with its reason; nothing is logged for it.
  std::map<std::string, std::string> refusals;
  // Every built window by label, so tests can set its state. A create the service refuses never
  // reaches build_window_impl, so its label never shows up here.
  std::map<std::string, std::shared_ptr<FakeWindow>> made;

 protected:
  // "Decodes" the bytes "img:<w>x<h>" into an image of that size whose pixels are all 9, within
  // the bounds as a real loader is, and on which thread.
  std::expected<shell::Image, std::string> decode_image_impl(std::span<const std::uint8_t> bytes,
                                                             const shell::ImageBounds& bounds) override {
    // Records, for each decode, whether it ran on the main thread. The icon tests expect false for
    // every image file.
    decoded_on_main.push_back(shell::on_main_thread());
    return test_support::fake_decode_image(bytes, bounds);
  }

 public:
  std::vector<bool> decoded_on_main;

 protected:
  std::expected<shell::WindowRef, std::string> build_window_impl(shell::WindowPlan plan) override {
    auto w = std::make_shared<FakeWindow>(plan.config.label, [this](const test_support::WindowCall& c) -> shell::OpResult {
      // The key is the window and the operation name, such as "other icon".
      if (auto refused = refusals.find(c.window + " " + c.name); refused != refusals.end())
        return std::unexpected(refused->second);
      log.push_back(c.window + " " + c.line());
      return {};
    });
    // Every window sees the two monitors above. The last two values are what cursor_position
    // answers in QueriesAnswerFromTheStateAndTheScreen.
    w->screen = {two, 0, 0, 5, 6};
    made[plan.config.label] = w;
    return w;
  }
};

class WindowServiceTest : public ::testing::Test {
 protected:
  // The main thread is marked before anything asks on_main_thread(). The manager and the
  // broadcaster go into the app before initialise, so the service can use them. The timer hook
  // stores each close bound instead of starting it, so tests run the bound by hand, and it checks
  // the delay is close_answer_bound. The main queue runs after "main" and "other" are built, so
  // work queued during building is done before the test starts.
  void SetUp() override {
    shell::mark_main_thread();
    app->windows = manager;
    app->events = std::make_shared<shell::EventBroadcaster>();
    service = shell::make_window_service([this](std::chrono::milliseconds d, std::function<void()> fn) {
      EXPECT_EQ(d, shell::close_answer_bound);
      timers.push_back(std::move(fn));
    });
    ASSERT_TRUE(service->initialise(app));
    ASSERT_TRUE(test_support::build_windows(*manager, {"main", "other"}));
    shell::run_main_queue();
  }
  // What a test left on the main queue (an event on its way to this page) runs while the test's
  // page is still there, not in the next test, whose page it does not reach.
  void TearDown() override { shell::run_main_queue(); }
  // Made as the event loop would: the main queue runs while the answer is awaited.
  test_support::Answer call(std::string_view command, nlohmann::json args) {
    // The caller is the main window's page, so commands without a label act on "main".
    return test_support::call_service_on_main(*service, command, std::move(args), test_support::Caller{app});
  }
  // A new Image of the calling page, `width` x `height` pixels each of the bytes `value`.
  test_support::Answer new_image(std::uint8_t value, std::uint32_t width, std::uint32_t height) {
    // A fresh image service, called by the same caller, opens the image under the caller's
    // document. That lets set_icon find it by its resource id, while another document cannot.
    auto image_service = shell::make_image_service();
    return call_service(*image_service, "new",
                        nlohmann::json{{"rgba", nlohmann::json::binary(std::vector<std::uint8_t>(width * height * 4, value))},
                                       {"width", width}, {"height", height}},
                        test_support::Caller{app});
  }
  // The page of the main window listens for `event`; what reaches it is recorded.
  void listen_in_main(std::string_view event) {
    // Every script sent to the main window's webview is kept in delivered, in order.
    app->events->attach_webview("main", [this](std::string script) { delivered.push_back(std::move(script)); });
    ASSERT_TRUE(app->events->listen_page("main", "main", event, 7));
  }

  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  shell::AppHandle app = std::make_shared<shell::App>();
  std::shared_ptr<shell::Service> service;
  // One entry for each close bound the service started, in order; calling an entry acts as if that
  // bound had run out.
  std::vector<std::function<void()>> timers;
  std::vector<std::string> delivered;
};

// A title is read from the window's state, so an empty log shows that even the refused set_title
// reached no backend.
TEST_F(WindowServiceTest, TheLabelDefaultsToTheCallersWindowAndAnUnknownOneIsRefused) {
  manager->made["main"]->state.title = "Main";
  manager->made["other"]->state.title = "Other";
  EXPECT_EQ(call("title", nlohmann::json::object()), resolved("Main"));
  EXPECT_EQ(call("title", {{"label", "other"}}), resolved("Other"));
  EXPECT_EQ(call("title", {{"label", "nope"}}), rejected("window.title: no window is labelled \"nope\""));
  EXPECT_EQ(call("set_title", {{"label", "nope"}, {"value", "x"}}), rejected("window.set_title: no window is labelled \"nope\""));
  EXPECT_EQ(call("get_all_windows", nullptr), resolved({"main", "other"}));
  EXPECT_TRUE(manager->log.empty());
}

// At scale 2, 400x300 logical goes to the backend as 800x600, and the point (-5, 7.5) goes as
// (-10, 15). A physical unit is passed on unchanged.
TEST_F(WindowServiceTest, SizesAndPositionsGoToTheBackendInPhysicalPixelsAndBadOnesChangeNothing) {
  manager->made["main"]->state.scale_factor = 2;
  EXPECT_EQ(call("set_size", {{"width", 400}, {"height", 300}}), resolved(nullptr));
  EXPECT_EQ(call("set_size", {{"width", 401}, {"height", 301}, {"unit", "physical"}}), resolved(nullptr));
  EXPECT_EQ(call("set_position", {{"x", -5}, {"y", 7.5}}), resolved(nullptr));
  EXPECT_EQ(manager->log, (std::vector<std::string>{"main resize 800 600", "main resize 401 301", "main move -10 15"}));
  manager->log.clear();
  // Refusals from the size check carry the window's label. Wrong argument types or unit names are
  // refused while the arguments are read, before any window is looked up. The empty log afterwards
  // shows that none of them reached the backend.
  EXPECT_EQ(call("set_size", {{"width", 0}, {"height", 300}}),
            rejected("window.set_size: the window \"main\": the size 0x300 is too small: each side must be at least one pixel"));
  EXPECT_EQ(call("set_size", {{"width", 2000}, {"height", 300}}),
            rejected("window.set_size: the window \"main\": the size 2000x300 is larger than the screen (3840x1200 physical "
                     "pixels)"));
  EXPECT_EQ(call("set_position", {{"x", "10"}, {"y", 0}}),
            rejected("invalid args `x` for command `set_position`: invalid type: string, expected a number"));
  EXPECT_EQ(call("set_position", {{"x", 1}, {"y", 0}, {"unit", "cm"}}),
            rejected("invalid args `unit` for command `set_position`: invalid value: string \"cm\", expected one of "
                     "\"logical\", \"physical\""));
  EXPECT_TRUE(manager->log.empty());
}

// Queries answer from the fake window's state and screen, never through the log. With current set
// to 1, current_monitor is the right monitor. (10, 10) falls in no monitor, so monitor_from_point
// answers null.
TEST_F(WindowServiceTest, QueriesAnswerFromTheStateAndTheScreen) {
  auto& w = *manager->made["main"];
  w.state.inner_width = 640;
  w.state.inner_height = 480;
  w.state.minimizable = false;
  w.screen.current = 1;
  EXPECT_EQ(call("inner_size", nullptr), resolved({{"width", 640}, {"height", 480}}));
  EXPECT_EQ(call("is_minimizable", nullptr), resolved(false));
  EXPECT_EQ(call("current_monitor", nullptr), resolved(geo::monitor_json(two[1])));
  EXPECT_EQ(call("monitor_from_point", {{"x", 10}, {"y", 10}}), resolved(nullptr));
  EXPECT_EQ(call("cursor_position", nullptr), resolved({{"x", 5}, {"y", 6}}));
  EXPECT_EQ(call("activity_name", nullptr), rejected("window.activity_name: the activity name is not available on this platform"));
}

// The toggle acts only when the window is both maximizable and resizable. Otherwise it still
// resolves, but logs nothing.
TEST_F(WindowServiceTest, TheTitleBarDoubleClickMaximizesOnlyAResizableMaximizableWindow) {
  auto& w = *manager->made["main"];
  w.state.maximizable = false;
  EXPECT_EQ(call("internal_toggle_maximize", nullptr), resolved(nullptr));
  w.state.maximizable = true;
  w.state.resizable = false;
  EXPECT_EQ(call("internal_toggle_maximize", nullptr), resolved(nullptr));
  EXPECT_TRUE(manager->log.empty());
  w.state.resizable = true;
  EXPECT_EQ(call("internal_toggle_maximize", nullptr), resolved(nullptr));
  EXPECT_EQ(manager->log, (std::vector<std::string>{"main change 3"}));
}

// With no page listening for the close request, close destroys the window at once, starts no
// bound, and the manager forgets the window.
TEST_F(WindowServiceTest, WithoutAPageListenerCloseClosesAtOnce) {
  EXPECT_EQ(call("close", nullptr), resolved(nullptr));
  EXPECT_EQ(manager->log, (std::vector<std::string>{"main destroy"}));
  EXPECT_TRUE(timers.empty());
  EXPECT_FALSE(manager->find_window("main"));
}

// Closing a window whose page listens only sends the request; the window stays. guarded_close
// answers true while that request waits.
TEST_F(WindowServiceTest, APageListenerIsAskedAndMayRefuseWithinTheBound) {
  listen_in_main("window://close-requested");
  EXPECT_EQ(call("close", nullptr), resolved(nullptr));
  // The window manager's close button asks the same guard, and the request already waits.
  EXPECT_TRUE(manager->made["main"]->guarded_close());
  shell::run_main_queue();
  ASSERT_EQ(delivered.size(), 1u);
  // The request's payload is JSON inside the delivered script, so its quotes arrive escaped. Its
  // id is 1 because this is the first request in the test.
  EXPECT_NE(delivered[0].find(R"(\"id\":1,\"label\":\"main\")"), std::string::npos) << delivered[0];
  ASSERT_EQ(timers.size(), 1u);

  // A refusal of another id or window changes nothing; the right one keeps the window past the bound.
  for (const char* payload : {R"({"label":"main","id":2})", R"({"label":"other","id":1})", "not json"})
    ASSERT_TRUE(app->events->emit({shell::EventTarget::Kind::app, {}}, "window://close-refused", payload));
  // Only a refusal with the waiting request's id and label cancels the close, so running its bound
  // afterwards leaves the window open.
  ASSERT_TRUE(app->events->emit({shell::EventTarget::Kind::app, {}}, "window://close-refused", R"({"label":"main","id":1})"));
  timers[0]();
  EXPECT_TRUE(manager->find_window("main"));
  EXPECT_TRUE(manager->log.empty());

  // Asked again and not answered: the bound closes it.
  EXPECT_EQ(call("close", nullptr), resolved(nullptr));
  // A second close starts a second bound. Nothing refuses it, so running it destroys the window.
  ASSERT_EQ(timers.size(), 2u);
  timers[1]();
  EXPECT_EQ(manager->log, (std::vector<std::string>{"main destroy"}));
  EXPECT_FALSE(manager->find_window("main"));
}

// Destroy does not wait for the pending request, and the pending request's bound finds nothing to
// close once it runs, leaving the one destroy as the only log entry.
TEST_F(WindowServiceTest, DestroyClosesWithoutAskingAndAStaleBoundDoesNothing) {
  listen_in_main("window://close-requested");
  EXPECT_EQ(call("close", nullptr), resolved(nullptr));
  EXPECT_EQ(call("destroy", nullptr), resolved(nullptr));  // the page let it go
  EXPECT_EQ(manager->log, (std::vector<std::string>{"main destroy"}));
  ASSERT_EQ(timers.size(), 1u);
  timers[0]();
  EXPECT_EQ(manager->log.size(), 1u);
}

// The resize of "other" does not reach the listener of "main". Only the main window's event
// arrives, with its width in the payload.
TEST_F(WindowServiceTest, NotificationsReachThePageListenersOfTheirWindowOnly) {
  listen_in_main("window://resized");
  shell::WindowEvent resized{shell::WindowEvent::Kind::Resized};
  resized.width = 800;
  resized.height = 600;
  manager->made["other"]->fire(resized);
  manager->made["main"]->fire(resized);
  shell::run_main_queue();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].find(R"("window://resized")"), std::string::npos);
  EXPECT_NE(delivered[0].find(R"(\"width\":800)"), std::string::npos);
}

// The bytes must be exactly width × height × 4: a 3x2 image takes 24. A side of 0 is refused
// before the byte count is checked.
TEST(Images, RgbaPixelsMustMatchTheirSize) {
  EXPECT_TRUE(shell::rgba_image(std::vector<std::uint8_t>(24), 3, 2));
  EXPECT_EQ(shell::rgba_image(std::vector<std::uint8_t>(23), 3, 2).error(),
            "RGBA bytes of a 3x2 image are 24 bytes (4 a pixel), these are 23");
  EXPECT_EQ(shell::rgba_image({}, 0, 5).error(), "an image of 0x5 pixels: each side must be at least one pixel");
  // width x height x 4 past 32 bits is not wrapped into a small number
  EXPECT_FALSE(shell::rgba_image(std::vector<std::uint8_t>(0), 65536, 65536));
  // The bound is checked before the pixels are.
  EXPECT_EQ(shell::rgba_image({}, 8193, 1).error(), "an image of 8193x1 pixels is larger than the bound of 8192 pixels a side");
}

// Each side may be at most 8192, and the pixel count at most 16777216, which is 4096 × 4096 or
// 8192 × 2048. One row more than either is refused. The sides are checked first, so huge sides
// whose product would overflow still report the side bound.
TEST(Images, TheBoundIsOnEachSideAndOnThePixelsInAll) {
  const std::tuple<std::uint64_t, std::uint64_t, std::optional<std::string>> cases[] = {
      {8192, 1, std::nullopt},
      {1, 8192, std::nullopt},
      {8193, 1, "an image of 8193x1 pixels is larger than the bound of 8192 pixels a side"},
      {1, 8193, "an image of 1x8193 pixels is larger than the bound of 8192 pixels a side"},
      {4096, 4096, std::nullopt},
      {8192, 2048, std::nullopt},
      {4096, 4097, "an image of 4096x4097 pixels is larger than the bound of 16777216 pixels"},
      {8192, 2049, "an image of 8192x2049 pixels is larger than the bound of 16777216 pixels"},
      {4294967295, 4294967295, "an image of 4294967295x4294967295 pixels is larger than the bound of 8192 pixels a side"},
  };
  // The streamed size names the failing case.
  for (const auto& [w, h, fault] : cases) EXPECT_EQ(shell::image_size_fault(w, h), fault) << w << "x" << h;
}

// Fills w × h pixels with one RGBA colour. The count is worked out in size_t, so large sizes are
// not cut to 32 bits.
shell::Image filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  std::vector<std::uint8_t> px;
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) px.insert(px.end(), rgba.begin(), rgba.end());
  return shell::Image{std::move(px), w, h};
}

// The longer side shrinks to the target and the other keeps the proportion, but never drops below
// one pixel. 600x300 goes to 256x128, and 2000x3 goes to 256x1, where 3 × 256 / 2000 is under one.
// Images already within the target stay as they are. A single colour comes out unchanged.
TEST(Images, ScaledToFitKeepsProportionsAndWeighsColourByAlpha) {
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> sizes[] = {
      {256, 256, 256, 256}, {600, 300, 256, 128}, {300, 600, 128, 256}, {1, 2000, 1, 256}, {2000, 3, 256, 1}};
  for (auto [w, h, tw, th] : sizes) {
    auto out = shell::scaled_to_fit(filled(w, h, {1, 2, 3, 200}), 256);
    EXPECT_EQ(std::pair(out.width, out.height), std::pair(tw, th)) << w << "x" << h;
    ASSERT_EQ(out.bytes().size(), std::size_t(tw) * th * 4);
    EXPECT_EQ(std::vector<std::uint8_t>(out.bytes().begin(), out.bytes().begin() + 4), (std::vector<std::uint8_t>{1, 2, 3, 200}));
  }
  // An opaque red pixel beside a transparent green one: half-transparent red, no green.
  shell::Image two{std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 0}, 2, 1};
  // Alpha is averaged: (255 + 0) / 2 rounds to 128. Colour is weighted by alpha, so the
  // transparent green adds nothing and the red stays at 255.
  auto one = shell::scaled_to_fit(two, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(one.bytes().begin(), one.bytes().end()), (std::vector<std::uint8_t>{255, 0, 0, 128}));
}

TEST_F(WindowServiceTest, AnIconIsAnImageOfTheCallersOrTheBytesOfAnImageFile) {
  // A 1x1 image whose bytes are all 7, so it logs as "icon 1x1 7". The fake decoder fills images
  // with 9, so the two sources can be told apart in the log.
  auto made = new_image(7, 1, 1);
  ASSERT_TRUE(made.ok) << made;
  const auto rid = made.value;
  EXPECT_EQ(call("set_icon", {{"value", rid}}), resolved(nullptr));
  EXPECT_EQ(call("set_icon", {{"value", {{"rid", rid}}}}), resolved(nullptr));  // the page's Image object
  const std::string file = "img:2x3";
  EXPECT_EQ(call("set_icon", {{"value", nlohmann::json::binary({file.begin(), file.end()})}}), resolved(nullptr));
  // The queue is run before the log is read, so anything the calls left on the main queue has
  // finished.
  shell::run_main_queue();
  EXPECT_EQ(manager->log, (std::vector<std::string>{"main icon 1x1 7", "main icon 1x1 7", "main icon 2x3 9"}));
  manager->log.clear();

  // Another document's image, bytes that are no image, and another kind: refused, nothing set.
  auto other_document = call_service(*service, "set_icon", nlohmann::json{{"value", rid}}, test_support::Caller{app, "main", "doc-2"});
  EXPECT_EQ(other_document, rejected("invalid args `value` for command `set_icon`: no image is open under the resource id " +
                                     rid.dump()));
  // Two bytes the fake decoder cannot read give "not an image", and a boolean is refused by type
  // while the arguments are read.
  EXPECT_EQ(call("set_icon", {{"value", nlohmann::json::binary({1, 2})}}),
            rejected("invalid args `value` for command `set_icon`: not an image"));
  EXPECT_EQ(call("set_icon", {{"value", true}}),
            rejected("invalid args `value` for command `set_icon`: invalid type: boolean `true`, expected an image: an "
                     "Image, its resource id, or the bytes of an image file"));
  shell::run_main_queue();
  EXPECT_TRUE(manager->log.empty());
}

// The image is read off the main thread, but the icon is set on it within the call: what the
// backend answers, a refusal included, is the page's answer, for an image file and an Image alike.
TEST_F(WindowServiceTest, TheBackendsRefusalOfAnIconIsThePagesAnswer) {
  // Only the "other" window refuses icons. The main window below takes the same Image, which shows
  // the refusal comes from the backend, not from the image.
  manager->refusals["other icon"] = "the window system takes no icon now";
  auto made = new_image(7, 1, 1);
  ASSERT_TRUE(made.ok) << made;
  const std::string file = "img:2x3";
  const std::string refused = "window.set_icon: the window \"other\": the window system takes no icon now";
  EXPECT_EQ(call("set_icon", {{"label", "other"}, {"value", nlohmann::json::binary({file.begin(), file.end()})}}),
            rejected(refused));
  EXPECT_EQ(call("set_icon", {{"label", "other"}, {"value", made.value}}), rejected(refused));
  EXPECT_EQ(call("set_icon", {{"value", made.value}}), resolved(nullptr));  // the main window takes it
  EXPECT_EQ(manager->log, (std::vector<std::string>{"main icon 1x1 7"}));
  // Only the image file was decoded, off the main thread; an Image the page already has needs no
  // decoding.
  EXPECT_EQ(manager->decoded_on_main, (std::vector<bool>{false}));
}

TEST_F(WindowServiceTest, AnIconFileIsDecodedOffTheMainThreadWithinTheBoundAndALargeIconIsScaledToFit) {
  // Wraps text as the bytes of an image file. The fake decoder reads "img:<w>x<h>" as an image of
  // that size.
  auto bytes = [](std::string text) { return nlohmann::json::binary({text.begin(), text.end()}); };
  // The decode bound refuses 8193x1 as an argument fault, and nothing is logged for it. 600x300 is
  // scaled to 256x128, while 256x10 already fits and is kept.
  EXPECT_EQ(call("set_icon", {{"value", bytes("img:8193x1")}}),
            rejected("invalid args `value` for command `set_icon`: an image of 8193x1 pixels is larger than the bound "
                     "of 8192 pixels a side"));
  EXPECT_EQ(call("set_icon", {{"value", bytes("img:600x300")}}), resolved(nullptr));
  EXPECT_EQ(call("set_icon", {{"value", bytes("img:256x10")}}), resolved(nullptr));
  EXPECT_EQ(manager->decoded_on_main, (std::vector<bool>{false, false, false}));
  // An Image of the page is an icon by the same rule.
  auto wide = new_image(5, 300, 1);
  ASSERT_TRUE(wide.ok) << wide;
  // The page's 300x1 Image of 5s is scaled like a file, to 256x1.
  EXPECT_EQ(call("set_icon", {{"value", wide.value}}), resolved(nullptr));
  shell::run_main_queue();
  EXPECT_EQ(manager->log, (std::vector<std::string>{"main icon 256x128 9", "main icon 256x10 9", "main icon 256x1 5"}));
}

TEST_F(WindowServiceTest, TitlesAndLabelsAreBoundedAndHoldNoNul) {
  // max_window_title_bytes is exactly the length allowed; one byte more is refused with its length
  // in the message.
  const std::string at_bound(shell::max_window_title_bytes, 't');
  EXPECT_EQ(call("set_title", {{"value", at_bound}}), resolved(nullptr));
  EXPECT_EQ(call("set_title", {{"value", at_bound + "t"}}),
            rejected("invalid args `value` for command `set_title`: the text is 1025 bytes long, longer than the bound "
                     "of 1024 bytes"));
  // The NUL sits at index 1 but is reported as byte 2, since bytes are counted from one.
  EXPECT_EQ(call("set_title", {{"value", std::string("a\0b", 3)}}),
            rejected("invalid args `value` for command `set_title`: the text holds a NUL character at byte 2, which "
                     "cannot be shown"));
  shell::run_main_queue();
  EXPECT_EQ(manager->log, (std::vector<std::string>{"main title " + at_bound}));

  // A new window: its title as an option, its label.
  EXPECT_EQ(call("create", {{"label", "titled"}, {"options", {{"title", at_bound + "t"}}}}),
            rejected("window.create: the options of the window \"titled\" are refused: \"title\": the text is 1025 bytes long, "
                     "longer than the bound of 1024 bytes"));
  EXPECT_EQ(call("create", {{"label", "titled"}, {"options", {{"title", std::string("\0", 1)}}}}),
            rejected("window.create: the options of the window \"titled\" are refused: \"title\": the text holds a NUL character "
                     "at byte 1, which cannot be shown"));
  const std::string label(shell::max_label_bytes, 'l');
  EXPECT_EQ(call("create", {{"label", label + "l"}}),
            rejected("invalid args `label` for command `create`: the text is 129 bytes long, longer than the bound of "
                     "128 bytes"));
  EXPECT_FALSE(manager->made.contains("titled"));
  EXPECT_EQ(call("create", {{"label", label}, {"options", {{"title", at_bound}}}}), resolved(label));
}

TEST_F(WindowServiceTest, WindowsAreBoundedInNumberTheApplicationsOwnIncluded) {
  // "main" and "other" are there already.
  for (std::size_t i = 2; i < shell::max_windows; ++i)
    ASSERT_EQ(call("create", {{"label", "w" + std::to_string(i)}}), resolved("w" + std::to_string(i)));
  EXPECT_EQ(call("create", {{"label", "one-more"}}),
            rejected("window.create: the window \"one-more\": the application has 10 windows, the most it may have"));
  EXPECT_FALSE(manager->made.contains("one-more"));
  // A window that goes makes room for another.
  EXPECT_EQ(call("destroy", {{"label", "w2"}}), resolved(nullptr));
  EXPECT_EQ(call("create", {{"label", "one-more"}}), resolved("one-more"));
}

}  // namespace
