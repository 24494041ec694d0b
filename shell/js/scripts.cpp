#include "shell/js/scripts.hpp"

#include <array>

namespace shell::js {
namespace embedded {
extern const std::string_view core_js, dialog_js, fs_js, http_js, os_js, process_js, store_js, relay_js;
}

std::span<const std::string_view> page_api_scripts() {
  static const std::array<std::string_view, 7> scripts{
      embedded::core_js, embedded::dialog_js,  embedded::fs_js,   embedded::http_js,
      embedded::os_js,   embedded::process_js, embedded::store_js};
  return scripts;
}

std::string_view relay_script() { return embedded::relay_js; }

}  // namespace shell::js
