#pragma once
// The parse error of the label and address pattern parsers.

#include <cstddef>
#include <string>

namespace shell {

struct PatternError {
  std::string kind;      // "label pattern", "remote address pattern"
  std::string input;     // the pattern text as given
  std::size_t position;  // 0-based byte offset of the fault in `input`
  std::string message;   // what is wrong there

  // One readable line naming the pattern, the position and the fault.
  std::string diagnostic() const;
};

}  // namespace shell
