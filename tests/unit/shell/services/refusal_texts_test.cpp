// Refusals that every service words alike: an argument that names one of a few values.

#include "shell/core/calls/service.hpp"
#include "tests/support/all_services.hpp"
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "." + c.command + " " + c.key);
    auto service = service_named(c.service);
    ASSERT_NE(service, nullptr);
    for (const json& bad : {json("zzz"), json(7)}) {
      json args = c.args;
      if (c.within.empty()) args[c.key] = bad;
      else if (c.within == "baseDir") args[c.key] = {{"path", "x"}, {c.within, bad}};
      else args[c.key] = {{c.within, bad}, {"label", "main"}};
      const auto answer = test_support::call_service(*service, c.command, args);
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

}  // namespace
