#pragma once
// Tray icons: an icon in the desktop's panel with a tooltip, a title and a menu that pages build
// (a menu tree). Core knows the panel only through TrayHost; the platform backend shows the icon
// and reports what the user does with it. Main thread only.

#include "shell/core/platform/menu_tree.hpp"
#include "shell/records/image.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace shell {

// What a tray icon shows.
struct TrayLook {
  std::string id;  // the page's name of the icon
  std::shared_ptr<const Image> icon;  // null: none
  MenuNodeRef menu;                   // null: none
  std::string tooltip;
  std::string title;
  bool visible = true;
  bool menu_on_left_click = true;
  std::string temp_dir;  // where icon files for the panel go; empty: none are written
};

// What the user did with a tray icon. The panels' protocol reports activation (a primary click),
// secondary activation (a middle click), a request for the context menu and scrolling, with the
// pointer's place on the screen; and the item chosen in the icon's menu.
struct TrayAction {
  enum class Kind { activate, secondary_activate, context_menu, scroll, menu_item };
  Kind kind = Kind::activate;
  std::int32_t x = 0, y = 0;
  std::int32_t delta = 0;       // scroll
  std::string orientation = {};  // scroll: "vertical" or "horizontal"
  MenuNodeRef item = {};         // menu_item
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows the look anew (the menu tree may have changed in place).
  virtual void update(const TrayLook& look) = 0;
  // Takes the icon off the panel; nothing is reported afterwards.
  virtual void remove() = 0;
};

using TrayActions = std::function<void(const TrayAction&)>;
using TrayReady = std::function<void(std::expected<std::shared_ptr<TrayIcon>, std::string>)>;

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Puts an icon on the panel; `ready` is called once, later, on the main thread, with the icon
  // or the reason it could not be shown. `actions` runs for every action on the icon.
  virtual void add(const TrayLook& look, TrayActions actions, TrayReady ready) = 0;
  // Whether an icon is on the panel now and not hidden: the user can still reach the
  // application through it.
  virtual bool shows_icon() const = 0;
};

// A menu in the form that the panels' menu protocol asks for: items numbered depth first from
// 0 (the top), each with its properties and its children.
using MenuPropertyValue = std::variant<std::string, std::int32_t, bool, std::vector<std::vector<std::string>>>;
struct ExportedMenuItem {
  std::int32_t id = 0;
  std::map<std::string, MenuPropertyValue> properties;
  std::vector<ExportedMenuItem> children;

  ExportedMenuItem() = default;
  ExportedMenuItem(ExportedMenuItem&&) noexcept = default;
  ExportedMenuItem& operator=(ExportedMenuItem&&) noexcept = default;
  // Takes the children apart one at a time, not one destructor inside another per level.
  ~ExportedMenuItem();
};
struct ExportedMenu {
  ExportedMenuItem root;
  std::vector<MenuNodeRef> nodes;  // by exported id; [0] is the top
};

// The exported form of `root` (null: an empty menu). Labels mark the mnemonic with "_" ("__" for
// a literal one); check items are "checkmark" toggles; separators have the type "separator";
// menus with items show them as a "submenu".
ExportedMenu export_menu(const MenuNodeRef& root);

}  // namespace shell
