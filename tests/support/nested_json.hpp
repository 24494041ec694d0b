#pragma once
// Arrays nested inside each other, as texts and as values, for the tests of the nesting bound.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace nested_json {

// `depth` arrays around `inner`: "[[...inner...]]".
inline std::string text(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// `depth` arrays around `inner`, built without recursion as native code might build it.
inline nlohmann::json value(std::size_t depth, nlohmann::json inner) {
  for (std::size_t i = 0; i < depth; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(inner));
    inner = std::move(outer);
  }
  return inner;
}

// An empty array `depth` levels deep: the same as text(depth).
inline nlohmann::json value(std::size_t depth) { return value(depth - 1, nlohmann::json::array()); }

}  // namespace nested_json
