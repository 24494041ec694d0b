#include "shell/core/bytes/json_text.hpp"
#include "tests/support/nested_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using nlohmann::json;

using nested_json::text;
using nested_json::value;

TEST(JsonDepth, TextsAndValuesMeasuredAgainstALimit) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"5", 0},
      {R"("[[{")", 0},
      {"[]", 1},
      {"{}", 1},
      {"[{}]", 2},
      {"[[],[],{}]", 2},
      {R"({"a":[1,{"b":[]}],"c":{}})", 4},
      // Brackets inside texts, after an escaped quotation mark and after an escaped backslash.
      {R"(["\"[[", "\\", [[]], "]]"])", 3},
      {text(512), 512},
      {text(513), 513},
  };
  for (const auto& [source, depth] : cases) {
    const json parsed = json::parse(source);
    EXPECT_FALSE(shell::json_text_deeper_than(source, depth)) << source;
    EXPECT_FALSE(shell::json_value_deeper_than(parsed, depth)) << source;
    if (depth == 0) continue;
    EXPECT_TRUE(shell::json_text_deeper_than(source, depth - 1)) << source;
    EXPECT_TRUE(shell::json_value_deeper_than(parsed, depth - 1)) << source;
  }
  // Far too deep texts and values: measured without exhausting the stack.
  EXPECT_TRUE(shell::json_text_deeper_than(text(1'000'000), 512));
  const json deep = value(200'000);
  EXPECT_TRUE(shell::json_value_deeper_than(deep, 199'999));
  EXPECT_FALSE(shell::json_value_deeper_than(deep, 200'000));
}

TEST(JsonText, WritesAValueOfAnyDepthFromNativeCode) {
  constexpr std::size_t depth = 200'000;  // far past what a recursive writer survives
  const json deep = value(depth, json{{"k", true}});
  EXPECT_EQ(shell::json_text(deep), text(depth, R"({"k":true})"));

  // Pretty text: indentation grows with depth; the bounded writer stops once past its size.
  EXPECT_EQ(shell::json_text(value(2, json{{"k", {1, json::object()}}}), 2),
            "[\n  [\n    {\n      \"k\": [\n        1,\n        {}\n      ]\n    }\n  ]\n]");
  std::string out;
  EXPECT_FALSE(shell::write_json_within(out, deep, 2, 1 << 20));
  EXPECT_GT(out.size(), std::size_t{1} << 20);
  EXPECT_LT(out.size(), std::size_t{2} << 20);
  out.clear();
  EXPECT_TRUE(shell::write_json_within(out, json{{"a", {1, 2}}}, -1, 13));
  EXPECT_EQ(out, R"({"a":[1,2]})");

  // Bytes that a page sent inside a value kept as JSON (a store's value): their numbers, nothing lost.
  EXPECT_EQ(shell::json_text(json{{"b", json::binary({0, 7, 255})}, {"e", json::binary({})}}, 2),
            "{\n  \"b\": [0,7,255],\n  \"e\": []\n}");
}

TEST(JsonString, EscapesWhatJsonRequiresAndNothingElse) {
  std::string out = "x";
  shell::append_json_string(out, "q\" b\\ s/ \b\f\n\r\t \x01\x1f \x7f \xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9");
  EXPECT_EQ(out, "x\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9\"");
  out.clear();
  shell::append_json_string(out, "");
  EXPECT_EQ(out, "\"\"");
}

// Bytes that are not UTF-8 become U+FFFD, one for each longest run that could have begun a
// character, as the JSON library's own writer replaces them: values written before the one
// escaper keep their texts.
TEST(JsonString, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    std::string written;  // between the quotation marks
  } cases[] = {
      {"a\x80" "b", "a" + fffd + "b"},                           // a lone continuation byte
      {"\xC0\xAF", fffd + fffd},                               // an overlong lead: each byte alone
      {"\xE2\x82", fffd},                                      // cut short at the end
      {"\xE2\x82(", fffd + "("},                               // cut short: the next byte stays
      {"\xED\xA0\x80", fffd + fffd + fffd},                     // a surrogate
      {"\xF0\x9F\x98\x80\xF4\x90\x80\x80", "\xF0\x9F\x98\x80" + fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\xF0\x9F\x98\"", fffd + "\\\""},                     // cut short by an escaped character
      {"\xFF\xFE\n", fffd + fffd + "\\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    shell::append_json_string(out, c.text);
    EXPECT_EQ(out, "\"" + c.written + "\"") << json(c.written).dump();
  }

  // Against the library's writer on texts of random bytes, mostly of UTF-8's own ranges.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const unsigned char pool[] = {'a', '"', '\\', '\n', 0x01, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC2, 0xDF, 0xE0,
                                0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (std::uint32_t n = next() % 12; n > 0; --n) text += static_cast<char>(pool[(next() >> 8) % sizeof pool]);
    std::string out;
    shell::append_json_string(out, text);
    EXPECT_EQ(out, json(text).dump(-1, ' ', false, json::error_handler_t::replace)) << ::testing::PrintToString(text);
    EXPECT_EQ(shell::json_text(json{{text, text}}), "{" + out + ":" + out + "}");
  }
}

}  // namespace
