/*
 * Decides which addresses a page may open and reads colour values, each returning the result or a
 * text saying why not. Addresses are resolved first, then allowed by scheme and by whether the
 * caller is local; colours go through the window configuration parser as a background colour.
 */
#include "shell/services/common/addresses.hpp"

#include "shell/base/url.hpp"
#include "shell/core/platform/schemes.hpp"
#include "shell/core/platform/windows.hpp"

namespace shell {

std::expected<std::string, std::string> page_openable_address(std::string_view given, bool caller_is_local) {
  // Quoted once here, so every error text names the address as given rather than as resolved.
  const std::string shown = "\"" + std::string(given) + "\"";
  auto url = resolve_window_url(given);
  if (!url) return std::unexpected("the address " + shown + " does not parse: " + url.error());
  const std::string& scheme = url->scheme;
  if (scheme == "http" || scheme == "https") return url->href();
  if (scheme == app_content_scheme || scheme == asset_scheme) {
    if (caller_is_local) return url->href();
    return std::unexpected("a remote page may not open " + shown + ": " + scheme +
                           ":// addresses make local pages, which only a local page may open");
  }
  return std::unexpected("the address " + shown + " may not be opened: " +
                         (caller_is_local ? std::string("only http, https, app and asset addresses open in a window")
                                          : std::string("a remote page may open only http and https addresses")));
}

std::expected<Color, std::string> parse_color_value(const nlohmann::json& value) {
  // The window configuration's reader knows the forms; one member of its own goes through it.
  auto config = parse_window_configuration("{\"backgroundColor\":" + value.dump() + "}");
  // Fails both when the wrapped text does not parse and when it parses without yielding a colour.
  if (!config || !config->backgroundColor)
    return std::unexpected("the colour " + value.dump() +
                           " does not parse: expected \"#rgb\", \"#rrggbb\", \"#rrggbbaa\" or an array of 3 or 4 bytes");
  return *config->backgroundColor;
}

}  // namespace shell
