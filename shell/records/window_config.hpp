#pragma once
// The settings of one window, one field per key of a window configuration document.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class BackgroundThrottling { Disabled, Suspend, Throttle };

struct WindowConfig {
  std::string label = "main";
  std::string title = "";
  std::string url = "index.html";
  std::optional<std::string> userAgent;
  double width = 800;
  double height = 600;
  std::optional<double> x, y;
  std::optional<Theme> theme;
  bool resizable = true;
  bool fullscreen = false;
  bool maximized = false;
  std::optional<double> minWidth, minHeight, maxWidth, maxHeight;
  bool decorations = true;
  bool transparent = false;
  TitleBarStyle titleBarStyle = TitleBarStyle::Visible;
  bool visible = true;
  bool focus = true;
  bool closable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool alwaysOnTop = false;
  bool alwaysOnBottom = false;
  bool center = false;
  bool shadow = true;
  bool skipTaskbar = false;
  std::optional<std::string> tabbingIdentifier;
  std::optional<std::string> parent;
  bool dragDropEnabled = true;
  bool browserExtensionsEnabled = false;
  std::optional<bool> devtools;
  bool contentProtected = false;
  bool hiddenTitle = false;
  bool incognito = false;
  std::optional<std::string> proxyUrl;
  bool useHttpsScheme = false;
  bool zoomHotkeysEnabled = false;
  bool acceptFirstMouse = false;
  bool create = true;
  std::optional<Color> backgroundColor;
  std::optional<BackgroundThrottling> backgroundThrottling;
  bool javascriptDisabled = false;
};

// Reads a window configuration document straight into the record: unknown or repeated keys and
// values of the wrong type are parse errors.
std::expected<WindowConfig, std::string> parse_window_configuration(std::string_view text);

}  // namespace shell
