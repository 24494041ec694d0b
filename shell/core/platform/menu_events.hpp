#pragma once
// What happens to the menus that pages build, as the shell's own parts hear of it: the item the
// user chose, wherever the menu was shown (a window's menu bar, a context menu, a tray icon's
// menu), and a menu that changed. The backends that show menus report choices here, the menu
// service hears them; whoever shows a menu (the windows' menu bars, the tray icons) hears of its
// changes. Typed notifications between the shell's parts: no page sends or sees them. Main thread
// only, like the menus themselves.

#include "shell/core/calls/app.hpp"
#include "shell/core/platform/menu_tree.hpp"

#include <functional>
#include <string>
#include <vector>

namespace shell {

// An item that the user chose.
struct MenuChoice {
  MenuNodeRef item;
  // The web view whose page of the moment hears of it, for a menu shown by something that
  // outlives its page (a tray icon); empty: the menu's own rule (the menu service's).
  std::string webview = {};
};

class MenuEvents {
 public:
  MenuEvents() = default;
  MenuEvents(const MenuEvents&) = delete;
  MenuEvents& operator=(const MenuEvents&) = delete;

  using ChoiceHandler = std::function<void(const MenuChoice&)>;
  using ChangeHandler = std::function<void(const MenuNode& root)>;

  // The one handler of chosen items (the menu service's); a later one replaces it.
  void on_choice(ChoiceHandler handler);
  // Adds a handler of changes: called with the top of the tree that changed.
  void watch_changes(ChangeHandler handler);

  // For every backend that shows menus: the user chose `choice.item`. An item that is disabled or
  // holds items is no choice; a check item changes (and its menu with it) before the handler
  // hears, so that the handler reads its new state.
  void chosen(const MenuChoice& choice);
  // `node` changed: every handler of changes hears of its tree.
  void changed(const MenuNode& node);

 private:
  ChoiceHandler choice_;
  std::vector<ChangeHandler> watchers_;
};

// The application's menu events, made on first use. Main thread.
std::shared_ptr<MenuEvents> menu_events(App& app);

}  // namespace shell
