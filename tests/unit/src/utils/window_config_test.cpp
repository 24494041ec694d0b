// The main window's configuration text and its reader.

#include "shell/core/platform/windows.hpp"
#include "src/utils/init.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using brenvolt_lib::utils::init::MAIN_WINDOW_CONFIG;
using brenvolt_lib::utils::init::make_main_window_config;
using shell::parse_window_configuration;
using shell::TitleBarStyle;

TEST(MainWindowConfig, IsCompactWithItsMembersInStoredOrder) {
  // An order-keeping reader that writes compactly gives the text back byte for byte only when
  // the text has no white space, whole numbers and no escapes.
  auto doc = nlohmann::ordered_json::parse(MAIN_WINDOW_CONFIG);
  // Dumping compactly in insertion order must give back the stored text exactly, so a change that
  // adds a space, a fraction or an escape to MAIN_WINDOW_CONFIG fails here first.
  EXPECT_EQ(doc.dump(), MAIN_WINDOW_CONFIG);
  std::vector<std::string> keys;
  // ordered_json keeps members in the order they were read, so this collects the keys as they
  // stand in the stored text. The expected list has 43 keys and does not include "x" or "y".
  for (auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_THAT(keys, testing::ElementsAre(
                        "label", "title", "url", "userAgent", "width", "height", "theme", "resizable", "fullscreen",
                        "maximized", "minWidth", "minHeight", "maxWidth", "maxHeight", "decorations", "transparent",
                        "titleBarStyle", "visible", "focus", "closable", "minimizable", "maximizable", "alwaysOnTop",
                        "alwaysOnBottom", "center", "shadow", "skipTaskbar", "tabbingIdentifier", "parent",
                        "dragDropEnabled", "browserExtensionsEnabled", "devtools", "contentProtected", "hiddenTitle",
                        "incognito", "proxyUrl", "useHttpsScheme", "zoomHotkeysEnabled", "acceptFirstMouse", "create",
                        "backgroundColor", "backgroundThrottling", "javascriptDisabled"));
}

TEST(MainWindowConfig, ParsesIntoTheMainWindowsRecord) {
  auto parsed = parse_window_configuration(MAIN_WINDOW_CONFIG);
  // The reader returns a value-or-error result; ASSERT stops the test before a failed result is
  // dereferenced below, and error() puts the reader's message in the failure output.
  ASSERT_TRUE(parsed) << parsed.error();
  const shell::WindowConfig& c = *parsed;
  EXPECT_EQ(c.label, "main");
  EXPECT_EQ(c.title, "Dovrin");
  // The site: https, scheme and host alone; the same text comes from the variant builder.
  EXPECT_THAT(c.url, testing::MatchesRegex("https://[a-z0-9.-]+"));
  // Feeding the parsed address back to the builder must reproduce the stored text exactly. This
  // ties the constant to the builder, so the two cannot drift apart for the main site.
  EXPECT_EQ(make_main_window_config(c.url), MAIN_WINDOW_CONFIG);
  // The user agent is present but empty, which differs from an absent optional; comparing with an
  // engaged optional checks both facts.
  EXPECT_EQ(c.userAgent, std::optional<std::string>(""));
  EXPECT_EQ(c.width, 500);
  EXPECT_EQ(c.height, 1400);
  EXPECT_EQ(c.minWidth, 400);
  EXPECT_EQ(c.minHeight, 300);
  EXPECT_EQ(c.maxWidth, 1920);
  EXPECT_EQ(c.maxHeight, 1080);
  EXPECT_FALSE(c.center);
  EXPECT_FALSE(c.fullscreen);
  EXPECT_FALSE(c.maximized);
  EXPECT_FALSE(c.visible);
  EXPECT_TRUE(c.focus);
  // Compared as an engaged optional holding true, so a devtools value left absent would fail here.
  EXPECT_EQ(c.devtools, std::optional<bool>(true));
  EXPECT_FALSE(c.create);
  // Grouped checks report only that the group failed; split them up to find which flag changed.
  EXPECT_TRUE(c.resizable && c.decorations && c.closable && c.minimizable && c.maximizable && c.shadow &&
              c.dragDropEnabled);
  EXPECT_FALSE(c.transparent || c.alwaysOnTop || c.alwaysOnBottom || c.skipTaskbar || c.browserExtensionsEnabled ||
               c.contentProtected || c.hiddenTitle || c.incognito || c.useHttpsScheme || c.zoomHotkeysEnabled ||
               c.acceptFirstMouse || c.javascriptDisabled);
  EXPECT_EQ(c.titleBarStyle, TitleBarStyle::Visible);
  // All of these must stay absent. "x" and "y" are not keys in the stored text, so they keep the
  // record's defaults.
  EXPECT_FALSE(c.theme || c.tabbingIdentifier || c.parent || c.proxyUrl || c.backgroundColor ||
               c.backgroundThrottling || c.x || c.y);
}

TEST(MainWindowConfig, VariantsForOtherSitesEscapeTheAddress) {
  // The address holds a double quote. The builder has to escape it, or the value would end early
  // and the parse would fail; the next check shows it decoded back to a bare quote.
  auto parsed = parse_window_configuration(make_main_window_config("http://127.0.0.1:8123/a\"b"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->url, "http://127.0.0.1:8123/a\"b");
}

// Documents that must be refused, with a word that the error names.
struct Refused {
  const char* name;
  std::string text;
  const char* error_mentions;
};
// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }


class RefusedDocuments : public testing::TestWithParam<Refused> {};

TEST_P(RefusedDocuments, AreParseErrors) {
  auto parsed = parse_window_configuration(GetParam().text);
  ASSERT_FALSE(parsed) << GetParam().name;
  // Only the quoted fragment has to appear, so the rest of the wording of a message can change
  // freely.
  EXPECT_THAT(parsed.error(), testing::HasSubstr(GetParam().error_mentions));
}

std::string with_member(std::string_view member) {
  std::string doc(MAIN_WINDOW_CONFIG);
  // The stored text is compact (checked above), so its last character is the closing brace.
  // Inserting before it appends the member as the object's last entry.
  doc.insert(doc.size() - 1, "," + std::string(member));
  return doc;
}

// Required fields refuse null, while optional fields accept it (see
// NullLeavesAnOptionalFieldAbsent). The repeated "title" case needs the reader to detect
// duplicates itself rather than let a later value overwrite an earlier one. The truncated case
// cuts the stored text to its first 40 characters.
INSTANTIATE_TEST_SUITE_P(
    WindowConfig, RefusedDocuments,
    testing::Values(
        Refused{"unknown key", with_member(R"("colour":"red")"), "unknown key \"colour\""},
        Refused{"repeated key", with_member(R"("title":"Other")"), "\"title\" given twice"},
        Refused{"key differing in case", R"({"Label":"main"})", "unknown key \"Label\""},
        Refused{"text for a number", R"({"width":"500"})", "\"width\" must be a number"},
        Refused{"number for a text", R"({"label":5})", "\"label\" must be a text"},
        Refused{"text for a boolean", R"({"visible":"false"})", "\"visible\" must be a boolean"},
        Refused{"null for a required boolean", R"({"visible":null})", "\"visible\" must be a boolean"},
        Refused{"null for a required number", R"({"width":null})", "\"width\" must be a number"},
        Refused{"null for the title bar style", R"({"titleBarStyle":null})", "\"titleBarStyle\" must be a text"},
        Refused{"object as a value", R"({"title":{}})", "\"title\" must be a text"},
        Refused{"array as a value", R"({"width":[500]})", "\"width\" must be a number"},
        Refused{"unknown theme", R"({"theme":"blue"})", "\"theme\""},
        Refused{"unknown throttling", R"({"backgroundThrottling":"never"})", "\"backgroundThrottling\""},
        Refused{"short colour", R"({"backgroundColor":"#12"})", "\"backgroundColor\""},
        Refused{"colour of two parts", R"({"backgroundColor":[1,2]})", "\"backgroundColor\""},
        Refused{"colour part above 255", R"({"backgroundColor":[256,0,0]})", "\"backgroundColor\""},
        Refused{"fractional colour part", R"({"backgroundColor":[1.5,0,0]})", "\"backgroundColor\""},
        Refused{"text after the object", std::string(MAIN_WINDOW_CONFIG) + " x", "parse error"},
        Refused{"a second object", std::string(MAIN_WINDOW_CONFIG) + "{}", "parse error"},
        Refused{"array at the top", "[]", "must be a JSON object"},
        Refused{"number at the top", "5", "must be a JSON object"},
        Refused{"empty text", "", "parse error"},
        Refused{"truncated", std::string(MAIN_WINDOW_CONFIG.substr(0, 40)), "parse error"},
        Refused{"comment", R"({/* c */"width":5})", "parse error"}),
    [](const auto& info) {
      // gtest accepts only letters, digits and underscores in generated names, so "unknown key"
      // becomes "unknown_key". The cast to unsigned char keeps isalnum defined for bytes above
      // 127.
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// Space, tab, carriage return and line feed are JSON white space and are skipped at both ends.
// Form feed is not, so a trailing "\f" is refused like any other trailing text.
TEST(WindowConfigReader, AcceptsWhiteSpaceAroundTheObjectOnly) {
  auto parsed = parse_window_configuration(" \t\r\n" + std::string(MAIN_WINDOW_CONFIG) + " \t\r\n");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->label, "main");
  EXPECT_FALSE(parse_window_configuration(std::string(MAIN_WINDOW_CONFIG) + "\f"));
}

TEST(WindowConfigReader, MissingKeysKeepTheRecordsDefaults) {
  auto parsed = parse_window_configuration("{}");
  ASSERT_TRUE(parsed) << parsed.error();
  // Compares against a default-constructed record rather than literal values, so a change to the
  // record's defaults does not break this test.
  const shell::WindowConfig defaults;
  EXPECT_EQ(parsed->label, defaults.label);
  EXPECT_EQ(parsed->url, defaults.url);
  EXPECT_EQ(parsed->width, defaults.width);
  EXPECT_EQ(parsed->visible, defaults.visible);
  EXPECT_FALSE(parsed->userAgent);
  EXPECT_FALSE(parsed->x);
}

TEST(WindowConfigReader, NullLeavesAnOptionalFieldAbsent) {
  auto parsed = parse_window_configuration(
      R"({"userAgent":null,"minWidth":null,"devtools":null,"theme":null,"x":null,"backgroundColor":null})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_FALSE(parsed->userAgent || parsed->minWidth || parsed->devtools || parsed->theme || parsed->x ||
               parsed->backgroundColor);
}

// Every number is read as a double. 1.2e3 gives 1200, and 18446744073709551615 rounds to the
// nearest double, 2^64; the expected literal rounds to the same double, so they compare equal.
TEST(WindowConfigReader, NumbersWholeOrFractionalBecomeDoubles) {
  auto parsed = parse_window_configuration(
      R"({"width":500.5,"height":1.2e3,"minWidth":-3,"maxWidth":18446744073709551615,"x":0,"y":-2.25})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->width, 500.5);
  EXPECT_EQ(parsed->height, 1200);
  EXPECT_EQ(parsed->minWidth, -3);
  EXPECT_EQ(parsed->maxWidth, 18446744073709551615.0);
  EXPECT_EQ(parsed->x, 0);
  EXPECT_EQ(parsed->y, -2.25);
}

TEST(WindowConfigReader, TitleBarStyleIgnoresCase) {
  // Matching ignores case but requires the whole word. Anything else, including "overlay " with a
  // trailing space or the empty text, falls back to Visible instead of being refused, unlike an
  // unknown theme.
  const std::vector<std::pair<std::string, TitleBarStyle>> cases{
      {"Visible", TitleBarStyle::Visible},          {"visible", TitleBarStyle::Visible},
      {"VISIBLE", TitleBarStyle::Visible},          {"transparent", TitleBarStyle::Transparent},
      {"TransParent", TitleBarStyle::Transparent},  {"OVERLAY", TitleBarStyle::Overlay},
      {"overlay ", TitleBarStyle::Visible},         {"", TitleBarStyle::Visible},
      {"anything", TitleBarStyle::Visible},
  };
  for (const auto& [text, style] : cases) {
    // Each text is pasted raw between quotes, which works only because none of these cases contain
    // a quote or a backslash.
    auto parsed = parse_window_configuration(R"({"titleBarStyle":")" + text + R"("})");
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->titleBarStyle, style) << text;
  }
}

TEST(WindowConfigReader, ReadsTheOtherTypedFields) {
  auto parsed = parse_window_configuration(
      R"({"theme":"dark","backgroundThrottling":"suspend","backgroundColor":"#11223344","parent":"main",)"
      R"("url":"app://localhost/x","userAgent":"UA \u00e9\n"})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->theme, shell::Theme::Dark);
  EXPECT_EQ(parsed->backgroundThrottling, shell::BackgroundThrottling::Suspend);
  ASSERT_TRUE(parsed->backgroundColor);
  EXPECT_EQ(parsed->backgroundColor->r, 0x11);
  EXPECT_EQ(parsed->backgroundColor->a, 0x44);
  EXPECT_EQ(parsed->parent, "main");
  EXPECT_EQ(parsed->url, "app://localhost/x");
  EXPECT_EQ(parsed->userAgent, "UA \xc3\xa9\n");

  // "#fff" gives r 255 with alpha 255. A three-part array gets alpha 255 by default, and a fourth
  // element sets alpha, here to 4.
  for (auto [text, r, a] : {std::tuple{R"("#fff")", 255, 255}, std::tuple{"[1,2,3]", 1, 255},
                            std::tuple{"[1,2,3,4]", 1, 4}}) {
    auto color = parse_window_configuration(std::string(R"({"backgroundColor":)") + text + "}");
    ASSERT_TRUE(color && color->backgroundColor) << text;
    EXPECT_EQ(color->backgroundColor->r, r) << text;
    EXPECT_EQ(color->backgroundColor->a, a) << text;
  }
}

}  // namespace
