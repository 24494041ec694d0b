#pragma once
// The one-line diagnostic form shared by the parsers' errors: what was being parsed, the text
// itself (quoted, control bytes escaped so that the report stays on one line), the 1-based
// character position of the fault and what is wrong there.

#include <cstddef>
#include <string>
#include <string_view>

namespace shell::detail {

// `what` names the kind of text ("semantic version", "label pattern", ...); `position` is a
// 0-based byte offset into `input`, reported as a 1-based character position.
std::string format_diagnostic(std::string_view what, std::string_view input, std::size_t position,
                              std::string_view message);

// `c` as it is shown inside a diagnostic: 'x', or a name such as "the end of the text".
std::string describe_char(std::string_view input, std::size_t position);

}  // namespace shell::detail
