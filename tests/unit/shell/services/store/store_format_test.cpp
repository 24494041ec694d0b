/*
 * Checks the store's text formats and path rules directly, with no application around them:
 * shortest_float_text for doubles, store_file_text for the pretty file form and json_text for the
 * compact one, parse_store_text for what counts as a store file, and resolve_store_path for
 * keeping store paths inside the data folder. Each test walks a table of inputs against the exact
 * text or value expected.
 */
#include "shell/core/bytes/json_text.hpp"
#include "shell/services/store/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace {

using nlohmann::json;

TEST(StoreFormat, FloatsInTheirShortestRoundTripForm) {
  // Whole floats keep ".0" so they read back as floats. The cases put the switch to exponent form
  // between 0.00001 and 1e-6, and between 9999999999999998 and 1e16, with no "+" or leading zero
  // in the exponent.
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"}, {5.0, "5.0"}, {0.25, "0.25"}, {-1024.5, "-1024.5"},
      {0.1 + 0.2, "0.30000000000000004"}, {0.00001, "0.00001"}, {0.000012, "0.000012"},
      {1e-6, "1e-6"}, {2.5e-7, "2.5e-7"}, {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"}, {1e16, "1e16"}, {1.5e300, "1.5e300"},
      {-0.0, "-0.0"}, {0.0, "0.0"}, {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"}, {123456789.125, "123456789.125"},
  };
  for (auto [value, text] : cases) {
    EXPECT_EQ(shell::shortest_float_text(value), text);
    // Reading each text back with strtod proves the form round-trips. Since -0.0 compares equal to
    // 0.0 here, only the text check above tells the two zeros apart.
    EXPECT_EQ(std::strtod(text, nullptr), value) << text;
  }
}

TEST(StoreFormat, FileTextIsPrettyWithTwoSpacesAndNoFinalLineBreak) {
  const std::pair<json, std::string> cases[] = {
      {json::object(), "{}"},
      {json{{"window_size", {{"width", 500}, {"height", 900}}}},
       "{\n  \"window_size\": {\n    \"height\": 900,\n    \"width\": 500\n  }\n}"},
      {json{{"fullscreen", false}, {"maximized", true}, {"nothing", nullptr}},
       "{\n  \"fullscreen\": false,\n  \"maximized\": true,\n  \"nothing\": null\n}"},
      {json{{"n", -42}, {"u", std::numeric_limits<std::uint64_t>::max()}, {"f", 1024.5}, {"g", 5.0}, {"e", 2.5e-7}},
       "{\n  \"e\": 2.5e-7,\n  \"f\": 1024.5,\n  \"g\": 5.0,\n  \"n\": -42,\n  \"u\": 18446744073709551615\n}"},
      {json{{"list", json::array({1, json::array(), json::object(), json::array({true})})}},
       "{\n  \"list\": [\n    1,\n    [],\n    {},\n    [\n      true\n    ]\n  ]\n}"},
      {json{{"text", "quote\" back\\ line\n tab\t bell\x07 é \u2028"}},
       "{\n  \"text\": \"quote\\\" back\\\\ line\\n tab\\t bell\\u0007 é \u2028\"\n}"},
      {json{{"k\"ey", "/"}}, "{\n  \"k\\\"ey\": \"/\"\n}"},
  };
  for (const auto& [entries, text] : cases) EXPECT_EQ(shell::store_file_text(entries), text);
  // The compact form, used for event payloads.
  EXPECT_EQ(shell::json_text(json{{"a", {1, 2.0}}, {"b", json::object()}}), "{\"a\":[1,2.0],\"b\":{}}");
}

TEST(StoreFormat, NumbersReadBackAsTheyWereWritten) {
  // Traced through the cases, 5.0 stays a float, 1e3 becomes the float 1000.0, and
  // 18446744073709551616 (one past the largest uint64) becomes a float. The integer -0 reads back
  // as the plain integer 0.
  auto entries = shell::parse_store_text(R"({"a": 5.0, "b": 1e3, "c": 18446744073709551616, "d": -0, "e": 7})");
  ASSERT_TRUE(entries);
  EXPECT_EQ(shell::store_file_text(*entries),
            "{\n  \"a\": 5.0,\n  \"b\": 1000.0,\n  \"c\": 1.8446744073709552e19,\n  \"d\": 0,\n  \"e\": 7\n}");
}

TEST(StoreFormat, OnlyOneObjectWithWhitespaceAroundIsAStoreFile) {
  // When a key repeats, the last value wins. A byte-order mark, a form feed, invalid UTF-8, empty
  // text, or anything after the one object makes the text no store file.
  const std::pair<std::string, std::optional<json>> cases[] = {
      {"{}", json::object()},
      {" \t\r\n{\"a\": 1}\n\n", json{{"a", 1}}},
      {R"({"maximized": true, "maximized": false})", json{{"maximized", false}}},
      {"[]", std::nullopt},
      {"5", std::nullopt},
      {"\"text\"", std::nullopt},
      {"null", std::nullopt},
      {R"({"a": 1)", std::nullopt},
      {R"({"a": 1} x)", std::nullopt},
      {"{}{}", std::nullopt},
      {"{} // note", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"\f{}", std::nullopt},
      {"{\"a\": \"\xff\"}", std::nullopt},
      {"", std::nullopt},
      // The JSON reader would stop at a raw NUL as at the end; an escaped one is a character.
      {std::string("{\"a\": 1}\0", 9), std::nullopt},
      {std::string("{\"a\": 1}\0 {\"b\": 2}", 18), std::nullopt},
      {std::string("{\"a\": \"x\0\"}", 11), std::nullopt},
      {R"({"a\u0000b": 1})", json{{std::string("a\0b", 3), 1}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(shell::parse_store_text(text), expected) << text;
}

TEST(StoreFormat, StorePathsStayInsideTheDataFolder) {
  EXPECT_EQ(shell::resolve_store_path("/d", "app_data.json"), "/d/app_data.json");
  EXPECT_EQ(shell::resolve_store_path("/d", "./sub//x.json"), "/d/sub/x.json");
  EXPECT_EQ(shell::resolve_store_path("/d", std::string_view("x.json\0a", 8)).error(),
            "file name contained an unexpected NUL byte");
  // Even "sub/../x.json", which would end inside the folder, is refused, as are a bare "." and a
  // name ending in "/".
  for (const char* bad : {"", "/etc/passwd", "../x.json", "sub/../../x.json", "sub/../x.json", ".", "sub/"}) {
    auto r = shell::resolve_store_path("/d", bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(shell::resolve_store_path("/d", "/etc/passwd").error(),
            "store path /etc/passwd must be relative to the application data folder");
  EXPECT_EQ(shell::resolve_store_path("/d", "../x").error(), "store path ../x must not leave the application data folder");
}

}  // namespace
