#pragma once
// Menus that pages build and change while they are shown: a tree of menus, submenus and items.
// A menu is the top of a tree (a menu bar or a context menu); a submenu and the items sit in one
// menu or submenu at a time. Made and changed on the main thread only, like the widgets that show
// them; the platform backend renders a tree and reports the item that the user chose.
//
// A page builds them, so their size is bounded (below), and every walk of a tree, its end
// included, keeps its own list of what is left to visit rather than calling itself per level.

#include "shell/core/platform/menu.hpp"
#include "shell/core/lifetime/resources.hpp"
#include "shell/records/image.hpp"

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class MenuKind { menu, submenu, normal, check, icon, predefined };

// The items that do a platform action of their own instead of telling the page.
enum class PredefinedItem {
  separator, undo, redo, cut, copy, paste, select_all, minimize, maximize, fullscreen, close_window, quit, about,
  hide, show_all
};

// The names that pages use: "menu", "submenu", "normal", "check", "icon", "predefined"; and
// "separator", "undo", ..., "select_all", "fullscreen", "close_window", "show_all".
std::optional<MenuKind> menu_kind_named(std::string_view name);
std::string_view menu_kind_name(MenuKind kind);
// The names of each, in the order of the enum.
std::span<const std::string_view> menu_kind_names();
std::span<const std::string_view> predefined_item_names();
std::optional<PredefinedItem> predefined_item_named(std::string_view name);

// The text and shortcut of a predefined item that the page gives none of ("&" marks the mnemonic).
std::string predefined_text(PredefinedItem item);
std::optional<Accelerator> predefined_accelerator(PredefinedItem item);

// How deep items nest: the items of the top of a tree are at level 1, the items of a submenu
// among them at level 2, and so on to this level.
inline constexpr std::size_t max_menu_depth = 16;
// How many items (submenus included) one tree holds below its top. A menu bar is drawn anew
// with each change, and the time that takes grows faster than the items do.
inline constexpr std::size_t max_menu_items = 500;
// The bytes of an item's or submenu's text.
inline constexpr std::size_t max_menu_text_bytes = 512;

struct MenuNode;
using MenuNodeRef = std::shared_ptr<MenuNode>;
// The number of menu nodes still alive that one document made: every node made for it holds it,
// and takes itself off when it goes, on whichever thread lets go of it last.
using MenuNodeCount = std::shared_ptr<std::atomic<std::size_t>>;

struct MenuNode {
  static constexpr std::string_view resource_kind = "menu";
  // The page-side classes of a menu node, one per kind.
  static constexpr std::string_view page_classes[] = {"Menu", "Submenu", "MenuItem", "CheckMenuItem", "IconMenuItem",
                                                      "PredefinedMenuItem"};

  MenuKind kind = MenuKind::normal;
  PredefinedItem predefined = PredefinedItem::separator;  // for MenuKind::predefined
  std::string id;    // what events name the item by; unique only where the page makes it so
  std::string text;  // "&" marks the mnemonic letter
  bool enabled = true;
  bool checked = false;  // check items
  std::optional<Accelerator> accelerator;
  std::shared_ptr<const Image> icon;  // icon items; null: none
  std::vector<MenuNodeRef> items;     // menus and submenus

  // The page's handle of it (0 until a page holds it) and the document that made it.
  ResourceId rid = 0;
  DocumentKey maker;

  MenuNode() = default;
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;
  // Its items that others hold are free to go into another menu; those that nobody else holds go
  // with it, however deep the tree below it.
  ~MenuNode();

  bool holds_items() const { return kind == MenuKind::menu || kind == MenuKind::submenu; }
  MenuNode* parent() const { return parent_; }

  // Counts the node in `count` for as long as it lives (once; a later count is ignored).
  void count_in(const MenuNodeCount& count);

 private:
  friend std::expected<void, std::string> insert_menu_items(MenuNode&, std::span<const MenuNodeRef>,
                                                            std::optional<std::size_t>);
  friend std::expected<MenuNodeRef, std::string> remove_menu_item_at(MenuNode&, std::size_t);
  MenuNode* parent_ = nullptr;  // the menu or submenu that holds it
  MenuNodeCount count_;
};

// How failure texts name a node: its kind and id, `submenu "file"`.
std::string menu_node_name(const MenuNode& node);

// Puts `items` into `into` from `position` on (none: at the end), in their order, all of them or
// none. Refused, with nothing changed: `into` holds no items, an item is a menu, already sits in a
// menu (an item given twice included), or would hold itself, the position lies past the end, or
// the tree would nest deeper than max_menu_depth or hold more than max_menu_items.
std::expected<void, std::string> insert_menu_items(MenuNode& into, std::span<const MenuNodeRef> items,
                                                   std::optional<std::size_t> position = std::nullopt);
// The same for one item.
std::expected<void, std::string> insert_menu_item(MenuNode& into, const MenuNodeRef& item,
                                                  std::optional<std::size_t> position = std::nullopt);
// Takes the item at `position` out of `from` and gives it back.
std::expected<MenuNodeRef, std::string> remove_menu_item_at(MenuNode& from, std::size_t position);
// Takes `item` out of `from`, where it must sit directly.
std::expected<void, std::string> remove_menu_item(MenuNode& from, const MenuNode& item);

// The first item below `root` (depth first, in order) with the id; null when none has it.
MenuNodeRef find_menu_item(const MenuNode& root, std::string_view id);
// The top of the tree that holds `node`.
const MenuNode& menu_root(const MenuNode& node);

// The shell's menu bar model (the Edit menu of the standard items) as a tree, its items as
// predefined items with the model's titles, shortcuts and enabled states.
MenuNodeRef menu_tree_of(const MenuBar& bar);

}  // namespace shell
