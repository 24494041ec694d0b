#pragma once
// The GTK 3 windows of the application: each a GtkWindow holding the application's menu bar and
// one web view.

#include "shell/core/platform/menu_events.hpp"
#include "shell/core/platform/menu.hpp"
#include "shell/core/platform/webview.hpp"
#include "shell/core/platform/windows.hpp"

#include <memory>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

class GtkWindowManager final : public WindowManager {
 public:
  // `menus` hears the items chosen in the windows' menus.
  GtkWindowManager(WebKitWebContext* context, MenuBarRef menu_bar, WebViewSetup setup, std::weak_ptr<MenuEvents> menus);
  ~GtkWindowManager() override;

 protected:
  std::expected<WindowRef, std::string> build_window_impl(WindowPlan plan) override;
  std::expected<Image, std::string> decode_image_impl(std::span<const std::uint8_t> bytes,
                                                      const ImageBounds& bounds) override;
  void clear_browsing_data_impl(std::function<void(std::expected<void, std::string>)> done) override;

 private:
  WebKitWebContext* context_;
  WebViewSetup setup_;
  std::weak_ptr<MenuEvents> menus_;
};

}  // namespace shell
