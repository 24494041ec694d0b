#include "shell/core/json_text.hpp"
#include "tests/support/nested_json.hpp"

#include <gtest/gtest.h>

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

}  // namespace
