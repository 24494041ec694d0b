#pragma once
// The menu component: standard edit items, submenus and the menu bar. Made on the main thread;
// the platform backend makes the application's menu bar the menu bar of the whole application
// (on Linux: the menu bar of every window that the shell builds).

#include "shell/core/calls/app.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class EditItemKind { Undo, Redo, Cut, Copy, Paste, SelectAll };

// A key of a shortcut that has a name rather than being a letter or digit.
enum class NamedKey : std::uint8_t {
  none,
  f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
  f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24,
  backspace, tab, enter, escape, space, delete_key, insert, home, end, page_up, page_down,
  up, down, left, right, plus, minus,
};

// A keyboard shortcut. `primary` is the platform's command key (Control on Linux, Command on
// macOS). The key is `key`, one letter (lower case) or digit, or else `named`.
struct Accelerator {
  bool primary = false;
  bool shift = false;
  bool alt = false;
  char key = 0;
  NamedKey named = NamedKey::none;
  bool has_key() const { return key != 0 || named != NamedKey::none; }
  bool operator==(const Accelerator&) const = default;
};

// Reads "CmdOrCtrl+Shift+Z"-style text: "+"-separated modifiers (CmdOrCtrl, CommandOrControl,
// Ctrl, Control, Cmd, Command: the primary key; Shift; Alt, Option), then the key: one letter or
// digit, F1 to F24, or a named key (Backspace, Tab, Enter or Return, Escape or Esc, Space,
// Delete, Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right or ArrowUp ... ArrowRight,
// Plus, Minus); case does not matter. A key that types a character (a letter, a digit, Space,
// Plus, Minus) is refused without the primary key or Alt: bare or with Shift alone, it would
// take what the user types into a text field.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);
// The text form that parse_accelerator reads: "CmdOrCtrl+Shift+Z", "Alt+PageUp".
std::string accelerator_text(const Accelerator& accelerator);
// The key's name in the X keyboard's terms, which GTK and the panels' menu protocol read: "z",
// "7", "F5", "Page_Up", "plus".
std::string accelerator_key_name(const Accelerator& accelerator);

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
