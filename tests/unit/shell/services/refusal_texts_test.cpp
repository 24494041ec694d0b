// Refusals that every service words alike: an argument that names one of a few values, and a
// window that is not there.

#include "shell/core/calls/service.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "tests/support/all_services.hpp"
#include "tests/support/fake_window.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <regex>
#include <string>

namespace {

using nlohmann::json;

std::shared_ptr<shell::Service> service_named(std::string_view name) {
  for (const auto& plugin : test_support::all_page_services())
    if (plugin->name() == name) return std::dynamic_pointer_cast<shell::Service>(plugin);
  return nullptr;
}

// An application with the window "main", whose page makes the calls.
class Windows : public shell::WindowManager {
 protected:
  std::expected<shell::WindowRef, std::string> build_window_impl(shell::WindowPlan plan) override {
    auto w = std::make_shared<test_support::FakeWindow>(plan.config.label);
    w->with_own_webview();
    return w;
  }
};

shell::AppHandle app_with_main_window() {
  shell::mark_main_thread();
  auto app = std::make_shared<shell::App>();
  auto windows = std::make_shared<Windows>();
  app->windows = windows;
  EXPECT_TRUE(test_support::build_windows(*windows, {"main"}));
  return app;
}

// Each argument is given a value that it does not name, then a value that is no text: the
// refusal names the key, what came and the whole list, one of which is `known`.
TEST(RefusalTexts, AValueThatIsNotAmongTheNamedOnesIsRefusedInOneGrammar) {
  struct Case {
    std::string service, command, key;
    json args;  // the other arguments, the key's value put in by the test
    std::string known;
    std::string within = {};  // the part of the value the key names, for a key inside a map
  };
  const Case cases[] = {
      {"app", "set_app_theme", "theme", json::object(), "dark"},
      {"window", "set_size", "unit", {{"width", 10}, {"height", 10}}, "physical"},
      {"webview", "set_webview_position", "unit", {{"x", 1}, {"y", 1}}, "logical"},
      {"dialog", "message", "kind", {{"message", "m"}}, "warning"},
      {"menu", "new", "kind", json::object(), "submenu"},
      {"menu", "new", "item", {{"kind", "predefined"}}, "select_all"},
      {"event", "emit_to", "target", {{"event", "e"}}, "WebviewWindow", "kind"},
      {"fs", "read_text_file", "path", json::object(), "appdata", "baseDir"},
  };
  const std::regex list(R"(("[a-zA-Z_]+", )*"[a-zA-Z_]+")");
  const auto app = app_with_main_window();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "." + c.command + " " + c.key);
    auto service = service_named(c.service);
    ASSERT_NE(service, nullptr);
    for (const json& bad : {json("zzz"), json(7)}) {
      json args = c.args;
      if (c.within.empty()) args[c.key] = bad;
      else if (c.within == "baseDir") args[c.key] = {{"path", "x"}, {c.within, bad}};
      else args[c.key] = {{c.within, bad}, {"label", "main"}};
      const auto answer = test_support::call_service_on_main(*service, c.command, args, test_support::Caller{app});
      ASSERT_FALSE(answer.ok) << answer.value;
      const std::string text = answer.value.get<std::string>();
      const std::string lead = "invalid args `" + c.key + "` for command `" + c.command + "`: " +
                               (c.within.empty() ? "" : c.within + ": ") +
                               (bad.is_string() ? "invalid value: string \"zzz\"" : "invalid type: integer `7`") +
                               ", expected one of ";
      ASSERT_TRUE(text.starts_with(lead)) << text;
      const std::string names = text.substr(lead.size());
      EXPECT_TRUE(std::regex_match(names, list)) << text;
      EXPECT_NE(names.find("\"" + c.known + "\""), std::string::npos) << text;
    }
  }
}

// A label that names no window, or a page whose window has gone: the same text from every
// service, before anything is done.
TEST(RefusalTexts, AWindowThatIsNotThereIsRefusedInOneText) {
  const auto app = app_with_main_window();
  auto menu_service = service_named("menu");
  const auto menu = test_support::call_service_on_main(*menu_service, "new", json{{"kind", "menu"}}, test_support::Caller{app});
  ASSERT_TRUE(menu.ok) << menu.value;
  const json rid = menu.value["rid"];
  struct Case {
    std::string service, command;
    json args;
    std::string caller = "main";  // the calling web view, and its window
  };
  const Case cases[] = {
      {"window", "title", {{"label", "gone"}}},
      {"window", "set_title", {{"label", "gone"}, {"value", "t"}}},
      {"window", "set_size", {{"label", "gone"}, {"width", 10}, {"height", 10}}},
      {"window", "close", {{"label", "gone"}}},
      {"window", "is_maximized", json::object(), "gone"},
      {"window", "current_monitor", json::object(), "gone"},
      {"webview", "create_webview",
       {{"windowLabel", "gone"}, {"label", "v"}, {"url", "/"}, {"x", 0}, {"y", 0}, {"width", 9}, {"height", 9}}},
      {"menu", "popup", {{"rid", rid}, {"window", "gone"}}},
      {"menu", "set_as_window_menu", {{"rid", rid}, {"window", "gone"}}},
      {"dialog", "message", {{"message", "m"}}, "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "." + c.command);
    auto service = c.service == "menu" ? menu_service : service_named(c.service);
    ASSERT_NE(service, nullptr);
    // The menu's resource belongs to the main page; a page elsewhere uses one of its own.
    test_support::Caller from{app, c.caller};
    const auto answer = test_support::call_service_on_main(*service, c.command, c.args, from);
    EXPECT_EQ(answer, test_support::rejected(c.service + "." + c.command + ": no window is labelled \"gone\""));
  }
}

}  // namespace
