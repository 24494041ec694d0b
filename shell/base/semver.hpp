#pragma once
// Version texts after Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH, an optional pre-release
// ("-" and dot-separated identifiers) and optional build metadata ("+" and dot-separated
// identifiers). Numbers are unsigned 64-bit; numeric identifiers take no leading zeros.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace shell {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // dot-separated identifiers, empty when absent
  std::string build;        // dot-separated identifiers, empty when absent

  // The version text: "1.0.0", "2.1.3-rc.1+build.5".
  std::string to_string() const;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct VersionError {
  std::string input;     // the version text as given
  std::size_t position;  // 0-based byte offset of the fault in `input`
  std::string message;   // what is wrong there

  // One readable line naming the text, the position and the fault.
  std::string diagnostic() const;
};

std::expected<SemanticVersion, VersionError> parse_semantic_version(std::string_view text);

}  // namespace shell
