#pragma once
// The menu component: standard edit items, submenus and the menu bar. Made on the main thread;
// the application's menu bar is installed in every window that the shell builds.

#include "shell/core/app.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

enum class EditItemKind { Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuItem {
  EditItemKind kind;
  std::string title;        // "&" marks the mnemonic letter
  std::string accelerator;  // GTK accelerator text, e.g. "<Control>z"
  bool enabled = true;
};
using MenuItemRef = std::shared_ptr<const MenuItem>;

struct Submenu {
  std::string title;
  bool enabled = true;
  std::vector<MenuItemRef> items;
};
using SubmenuRef = std::shared_ptr<const Submenu>;

struct MenuBar {
  std::vector<SubmenuRef> entries;
};
using MenuBarRef = std::shared_ptr<const MenuBar>;

// A standard item of `kind`: with no title, the platform's own title; always its own shortcut
// and action (the focused web view's editing command).
std::expected<MenuItemRef, std::string> standard_edit_item(const AppHandle& app, EditItemKind kind,
                                                           std::optional<std::string> title = std::nullopt);
std::expected<SubmenuRef, std::string> make_submenu(const AppHandle& app, std::string title, bool enabled,
                                                    std::vector<MenuItemRef> items);
std::expected<MenuBarRef, std::string> make_menu_bar(const AppHandle& app, std::vector<SubmenuRef> entries);

// "&" mnemonics in the GTK form ("_"); a literal "_" is doubled and "&&" is a literal "&".
std::string gtk_mnemonic_title(std::string_view title);

}  // namespace shell
