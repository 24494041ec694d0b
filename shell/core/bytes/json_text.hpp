#pragma once
// JSON text as this system writes it: numbers in their shortest round-trip form (the JSON
// library's own writer puts "+" and leading zeros in exponents), optionally pretty-printed.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// How deep the arrays and objects of values from outside (page calls, store files) may nest.
// Far beyond any real page; the bound keeps such values small enough for the JSON library's
// own recursive operations (copying, comparing). Reading and writing here is iterative.
inline constexpr std::size_t max_json_depth = 512;
// How deep the arguments of a page call may nest, checked before they are read. Well past
// max_json_depth, so that a value inside the arguments meets its service's own bound and text
// first (a stored value's is max_json_depth); still shallow enough for the JSON library's
// recursive copying on any thread's stack.
inline constexpr std::size_t max_arguments_depth = 2 * max_json_depth;

// Whether the arrays and objects of a JSON text nest deeper than `limit` levels: a number, text
// or literal is 0 deep, "[]" and "{}" 1, "[{}]" 2. Texts inside the JSON text are skipped; the
// text need not be valid JSON. Stops at the first level past the limit.
bool json_text_deeper_than(std::string_view text, std::size_t limit);
// The same for a value, without recursion.
bool json_value_deeper_than(const nlohmann::json& value, std::size_t limit);

// The shortest decimal text that reads back as the same double: plain notation with at least
// one digit after the point from 0.00001 up to below 1e16 (1.5, 5.0, 0.25), exponent notation
// otherwise, without "+" or leading zeros (1e16, 2.5e-7). Finite values only.
std::string shortest_float_text(double value);

// Appends `text` as a JSON string, the one escaper of the system: a quotation mark and a reverse
// solidus escaped with a reverse solidus, \b \f \n \r \t for those five, \u00xx (lowercase) for
// every other character below U+0020, every other character (U+007F, U+2028 and U+2029 among
// them) as itself. Bytes that are not UTF-8 become U+FFFD, one for each longest run that could
// still have begun a character, so that the JSON text is always UTF-8 and a page reads it.
void append_json_string(std::string& out, std::string_view text);

// Appends `value` as JSON text. indent < 0: compact, no spaces. indent >= 0: a line break
// before each member or element, `indent` spaces per level, ": " after keys, "{}" and "[]"
// for empty containers, no line break after the last bracket. Whole numbers are written
// without fraction; texts are written by append_json_string; numbers that are not finite are
// written null; bytes as an array of their numbers, on one line. Works without recursion, for
// values of any depth.
void write_json(std::string& out, const nlohmann::json& value, int indent = -1);
std::string json_text(const nlohmann::json& value, int indent = -1);
// The same, but gives up and returns false once `out` holds more than `max_size` bytes (the
// text in `out` is then cut short).
bool write_json_within(std::string& out, const nlohmann::json& value, int indent, std::size_t max_size);

}  // namespace shell
