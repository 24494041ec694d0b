/*
 * Builds the menu model: it reads and writes accelerator text, splits "&" marks out of titles, and
 * makes shared, immutable edit items, submenus and menu bars. default_menu calls
 * standard_edit_submenu, which makes each standard item through standard_edit_item, puts them in
 * order with make_submenu, and default_menu then wraps that submenu with make_menu_bar. Each step
 * returns an error text instead of a value, and the first error stops the chain.
 */
#include "shell/core/menu.hpp"

#include <cctype>

namespace shell {
namespace {

struct StandardItem {
  const char* title;
  Accelerator accelerator;
};

// Each kind gets its title with an "&" mnemonic mark, plus a shortcut on the primary key. The
// return after the switch is reached only for a value outside the named kinds; it gives an empty
// title and an all-false accelerator with key 0.
StandardItem standard(EditItemKind kind) {
  switch (kind) {
    case EditItemKind::Undo: return {"Undo", {.primary = true, .key = 'z'}};
    case EditItemKind::Redo: return {"Redo", {.primary = true, .shift = true, .key = 'z'}};
    case EditItemKind::Cut: return {"Cu&t", {.primary = true, .key = 'x'}};
    case EditItemKind::Copy: return {"&Copy", {.primary = true, .key = 'c'}};
    case EditItemKind::Paste: return {"&Paste", {.primary = true, .key = 'v'}};
    case EditItemKind::SelectAll: return {"Select &All", {.primary = true, .key = 'a'}};
  }
  return {"", {}};
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Each byte goes through unsigned char, because std::tolower is undefined for negative char
  // values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The text is split at each "+". Every part but the last must name a modifier, and the last must
// be one letter or digit. For example, "CmdOrCtrl+Shift+Z" sets primary, then shift, then key 'z',
// which is kept in lower case. Empty text, or text ending in "+", fails the one-character check.
// "Ctrl+Cmd+Z" fails as "given twice" because both names set primary.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::string_view rest = text;
  while (true) {
    auto plus = rest.find('+');
    std::string part = lower(rest.substr(0, plus));
    if (plus == std::string_view::npos) {
      if (part.size() != 1 || !std::isalnum(static_cast<unsigned char>(part[0])))
        return std::unexpected("\"" + std::string(text) + "\" does not end in one letter or digit");
      a.key = part[0];
      return a;
    }
    rest.remove_prefix(plus + 1);
    bool* flag = part == "cmdorctrl" || part == "commandorcontrol" || part == "ctrl" || part == "control" ||
                         part == "cmd" || part == "command"
                     ? &a.primary
                 : part == "shift"                     ? &a.shift
                 : part == "alt" || part == "option" ? &a.alt
                                                       : nullptr;
    if (!flag) return std::unexpected("\"" + std::string(text) + "\": unknown modifier \"" + part + "\"");
    if (*flag) return std::unexpected("\"" + std::string(text) + "\": modifier \"" + part + "\" given twice");
    *flag = true;
  }
}

// Modifiers are always written in the order CmdOrCtrl, Shift, Alt, and a letter key is written in
// upper case, so {primary, shift, 'z'} gives "CmdOrCtrl+Shift+Z", which parse_accelerator reads
// back to the same value.
std::string accelerator_text(const Accelerator& a) {
  std::string out;
  if (a.primary) out += "CmdOrCtrl+";
  if (a.shift) out += "Shift+";
  if (a.alt) out += "Alt+";
  out += static_cast<char>(std::toupper(static_cast<unsigned char>(a.key)));
  return out;
}

// For example, "Save &As" gives the text "Save As" with mnemonic 5, and "R&&D" gives "R&D" with no
// mnemonic. Only the first single "&" counts. Later single marks, and an "&" at the very end, are
// dropped without becoming a mnemonic.
MnemonicTitle split_mnemonic(std::string_view title) {
  MnemonicTitle out;
  for (std::size_t i = 0; i < title.size(); ++i) {
    if (title[i] != '&') {
      out.text += title[i];
    } else if (i + 1 < title.size() && title[i + 1] == '&') {
      out.text += '&';
      ++i;
    } else if (i + 1 < title.size() && !out.mnemonic) {
      out.mnemonic = out.text.size();
    }
  }
  return out;
}

std::expected<MenuItemRef, std::string> standard_edit_item(const AppHandle&, EditItemKind kind,
                                                           std::optional<std::string> title) {
  auto s = standard(kind);
  // When a title is given, it is used as given, with its own marks. Standard items are always
  // enabled.
  return std::make_shared<const MenuItem>(MenuItem{kind, title.value_or(s.title), s.accelerator, true});
}

std::expected<SubmenuRef, std::string> make_submenu(const AppHandle&, std::string title, bool enabled,
                                                    std::vector<MenuItemRef> items) {
  // A single null item rejects the whole submenu.
  for (const auto& item : items)
    if (!item) return std::unexpected(std::string("a submenu item is missing"));
  return std::make_shared<const Submenu>(Submenu{std::move(title), enabled, std::move(items)});
}

std::expected<MenuBarRef, std::string> make_menu_bar(const AppHandle&, std::vector<SubmenuRef> entries) {
  for (const auto& entry : entries)
    if (!entry) return std::unexpected(std::string("a menu bar entry is missing"));
  return std::make_shared<const MenuBar>(MenuBar{std::move(entries)});
}

std::expected<SubmenuRef, std::string> standard_edit_submenu(const AppHandle& app, std::string title) {
  std::vector<MenuItemRef> items;
  for (auto kind : {EditItemKind::Undo, EditItemKind::Redo, EditItemKind::Cut, EditItemKind::Copy,
                    EditItemKind::Paste, EditItemKind::SelectAll}) {
    auto item = standard_edit_item(app, kind);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return make_submenu(app, std::move(title), true, std::move(items));
}

std::expected<MenuBarRef, std::string> default_menu(const AppHandle& app) {
  auto edit = standard_edit_submenu(app, "Edit");
  if (!edit) return std::unexpected(edit.error());
  return make_menu_bar(app, {std::move(*edit)});
}

}  // namespace shell
