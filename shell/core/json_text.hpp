#pragma once
// JSON text as this system writes it: numbers in their shortest round-trip form (the JSON
// library's own writer puts "+" and leading zeros in exponents), optionally pretty-printed.

#include <nlohmann/json.hpp>

#include <string>

namespace shell {

// The shortest decimal text that reads back as the same double: plain notation with at least
// one digit after the point from 0.00001 up to below 1e16 (1.5, 5.0, 0.25), exponent notation
// otherwise, without "+" or leading zeros (1e16, 2.5e-7). Finite values only.
std::string shortest_float_text(double value);

// Appends `value` as JSON text. indent < 0: compact, no spaces. indent >= 0: a line break
// before each member or element, `indent` spaces per level, ": " after keys, "{}" and "[]"
// for empty containers, no line break after the last bracket. Whole numbers are written
// without fraction; texts that are not valid UTF-8 have the bad bytes replaced; numbers that
// are not finite are written null.
void write_json(std::string& out, const nlohmann::json& value, int indent = -1);
std::string json_text(const nlohmann::json& value, int indent = -1);

}  // namespace shell
