/*
 * Gives out the embedded page API scripts in their fixed order, plus the relay script, all as
 * views of constants defined elsewhere.
 */
#include "shell/js/scripts.hpp"

#include <array>

namespace shell::js {
namespace embedded {
extern const std::string_view core_js, api_js, app_js, dialog_js, event_js, fs_js, http_js, menu_js, tray_js, webview_js,
    window_js, relay_js;
}

std::span<const std::string_view> page_api_scripts() {
  // Built once, on the first call; the returned span refers to this static array, so it stays
  // valid. The relay script is not among the 11.
  static const std::array<std::string_view, 11> scripts{
      embedded::core_js,  embedded::api_js,  embedded::app_js,     embedded::dialog_js, embedded::event_js, embedded::fs_js,
      embedded::http_js,  embedded::menu_js, embedded::tray_js,    embedded::webview_js, embedded::window_js};
  return scripts;
}

std::string_view relay_script() { return embedded::relay_js; }

}  // namespace shell::js
