/*
 * Builds the page API script list once: the shell's own page scripts, then the embedded
 * page-entries script last.
 */
#include "context/context.hpp"
#include "shell/js/scripts.hpp"

#include <vector>

namespace context {
namespace embedded {
extern const std::string_view page_entries_js;
}

std::span<const std::string_view> page_api_scripts() {
  // Built on first call and kept for the process, so the returned span stays valid.
  static const std::vector<std::string_view> scripts = [] {
    const auto written = shell::js::page_api_scripts();
    std::vector<std::string_view> all(written.begin(), written.end());
    all.push_back(embedded::page_entries_js);
    return all;
  }();
  return scripts;
}

}  // namespace context
