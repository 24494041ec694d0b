#pragma once
// The menu component: standard edit items, submenus and the menu bar. Made on the main thread;
// the platform backend makes the application's menu bar the menu bar of the whole application
// (on Linux: the menu bar of every window that the shell builds).

#include "shell/core/app.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class EditItemKind { Undo, Redo, Cut, Copy, Paste, SelectAll };

// A keyboard shortcut. `primary` is the platform's command key (Control on Linux, Command on
// macOS). `key`: one letter (lower case) or digit.
struct Accelerator {
  bool primary = false;
  bool shift = false;
  bool alt = false;
  char key = 0;
  bool operator==(const Accelerator&) const = default;
};

// Reads "CmdOrCtrl+Shift+Z"-style text: "+"-separated modifiers (CmdOrCtrl, CommandOrControl,
// Ctrl, Control, Cmd, Command: the primary key; Shift; Alt, Option), then one letter or digit;
// case does not matter.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);
// The text form that parse_accelerator reads: "CmdOrCtrl+Shift+Z".
std::string accelerator_text(const Accelerator& accelerator);

// A title with "&" marking its mnemonic letter ("&&" is a literal "&"), split up.
struct MnemonicTitle {
  std::string text;                     // the title as shown, without the marks
  std::optional<std::size_t> mnemonic;  // byte offset in `text` of the mnemonic character
  bool operator==(const MnemonicTitle&) const = default;
};
MnemonicTitle split_mnemonic(std::string_view title);

struct MenuItem {
  EditItemKind kind;
  std::string title;  // "&" marks the mnemonic letter
  Accelerator accelerator;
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

// The six standard edit items undo, redo, cut, copy, paste and select all, with the platform's
// own titles, in that order, in one enabled submenu titled `title`.
std::expected<SubmenuRef, std::string> standard_edit_submenu(const AppHandle& app, std::string title);

// The shell's menu when the application sets no menu builder: the standard "Edit" submenu alone.
std::expected<MenuBarRef, std::string> default_menu(const AppHandle& app);

}  // namespace shell
