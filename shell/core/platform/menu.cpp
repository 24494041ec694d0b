/*
 * Parses and prints keyboard-shortcut text, splits "&" mnemonic marks out of titles, and builds
 * the static menu model of the standard edit items. Parsing splits the text on "+": each part
 * before the last must be a modifier, and the last part is the key. One table of named keys serves
 * three purposes: it resolves names when parsing, gives the printed name, and gives the X keyboard
 * name. The make_ functions wrap their parts into shared const values, and refuse a null part
 * before anything is made.
 */
#include "shell/core/platform/menu.hpp"
#include "shell/base/try.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace shell {
namespace {

struct StandardItem {
  const char* title;
  Accelerator accelerator;
};

// The titles carry "&" mnemonic marks, and every shortcut uses the primary key. The empty entry
// after the switch is reached only for a value outside the listed kinds.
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

// Lower-cases byte by byte, going through unsigned char as std::tolower requires. The result for
// non-ASCII bytes depends on the current C locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The keys with names besides F1 to F24: how a shortcut's text writes them, how the X keyboard
// names them, and whether pressing them types a character.
struct NamedKeyRow {
  NamedKey key;
  std::string_view name;
  std::string_view x_name;
  bool types;
};
// The order of rows matters only to lookup. named_key compares each row's name lower-cased, so
// "pageup" finds PageUp.
constexpr std::array<NamedKeyRow, 17> named_keys{{
    {NamedKey::backspace, "Backspace", "BackSpace", false},
    {NamedKey::tab, "Tab", "Tab", false},
    {NamedKey::enter, "Enter", "Return", false},
    {NamedKey::escape, "Escape", "Escape", false},
    {NamedKey::space, "Space", "space", true},
    {NamedKey::delete_key, "Delete", "Delete", false},
    {NamedKey::insert, "Insert", "Insert", false},
    {NamedKey::home, "Home", "Home", false},
    {NamedKey::end, "End", "End", false},
    {NamedKey::page_up, "PageUp", "Page_Up", false},
    {NamedKey::page_down, "PageDown", "Page_Down", false},
    {NamedKey::up, "Up", "Up", false},
    {NamedKey::down, "Down", "Down", false},
    {NamedKey::left, "Left", "Left", false},
    {NamedKey::right, "Right", "Right", false},
    {NamedKey::plus, "Plus", "plus", true},
    {NamedKey::minus, "Minus", "minus", true},
}};
// Other names that people write for some of them.
constexpr std::array<std::pair<std::string_view, NamedKey>, 6> other_key_names{{
    {"return", NamedKey::enter},
    {"esc", NamedKey::escape},
    {"arrowup", NamedKey::up},
    {"arrowdown", NamedKey::down},
    {"arrowleft", NamedKey::left},
    {"arrowright", NamedKey::right},
}};

// Searches the table row by row. It gives null for none and for F1 to F24, since those have no
// row.
const NamedKeyRow* row_of(NamedKey key) {
  for (const auto& row : named_keys)
    if (row.key == key) return &row;
  return nullptr;
}

// F1 to F24 by number, from 1.
std::optional<int> function_key_number(NamedKey key) {
  // Relies on f1 to f24 being consecutive in the enum, so f5 gives 5. For none the sum is 0, and
  // for keys after f24 it is above 24; both are refused.
  const int n = static_cast<int>(key) - static_cast<int>(NamedKey::f1) + 1;
  if (n < 1 || n > 24) return std::nullopt;
  return n;
}

// The key that a lower-cased name stands for; `none` for no key.
NamedKey named_key(std::string_view name) {
  // An F key is "f" followed by one or two digits, the first not 0. For example, "f12" gives n =
  // 12 and then f1 + 11. "f25" and "f1x" give none, while "f0" and "f05" fall through to the
  // tables, which do not have them either.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' && name[1] != '0') {
    int n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return NamedKey::none;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return static_cast<NamedKey>(static_cast<int>(NamedKey::f1) + n - 1);
    return NamedKey::none;
  }
  for (const auto& row : named_keys)
    if (lower(row.name) == name) return row.key;
  for (const auto& [other, key] : other_key_names)
    if (other == name) return key;
  return NamedKey::none;
}

}  // namespace

// Each pass takes the text up to the next "+". Because of this, "Ctrl++" fails: the part after
// "ctrl+" is empty and still followed by "+", so it is read as an unknown modifier "". The plus
// key must therefore be written "Plus".
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::string_view rest = text;
  while (true) {
    auto plus = rest.find('+');
    std::string part = lower(rest.substr(0, plus));
    if (plus == std::string_view::npos) {
      bool types = false;
      // A single letter or digit is kept lower-cased in `key`. Anything else is looked up among
      // the named keys.
      if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0]))) {
        a.key = part[0];
        types = true;
      } else if (a.named = named_key(part); a.named != NamedKey::none) {
        const NamedKeyRow* row = row_of(a.named);
        types = row && row->types;
      } else {
        return std::unexpected("\"" + std::string(text) +
                               "\" does not end in a key: a letter, a digit, F1 to F24 or a named key such as "
                               "Delete or PageUp");
      }
      // Shift alone does not count, so "Shift+A" is refused while "Alt+A" passes. Named keys that
      // type nothing, such as F5 or Delete, may stand bare.
      if (types && !a.primary && !a.alt)
        return std::unexpected("\"" + std::string(text) +
                               "\" would take what the user types: a letter, a digit, Space, Plus or Minus needs "
                               "CmdOrCtrl or Alt");
      return a;
    }
    rest.remove_prefix(plus + 1);
    // The six spellings of the primary key all point at one flag, so "Ctrl+Cmd+X" is refused as a
    // modifier given twice.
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

// Modifiers always come out in the order CmdOrCtrl, Shift, Alt, whatever order they were parsed
// in. For example, {primary, shift, key 'z'} gives "CmdOrCtrl+Shift+Z". Parsing that text gives
// back the same Accelerator, because the names are matched lower-cased.
std::string accelerator_text(const Accelerator& a) {
  std::string out;
  if (a.primary) out += "CmdOrCtrl+";
  if (a.shift) out += "Shift+";
  if (a.alt) out += "Alt+";
  if (auto n = function_key_number(a.named)) return out + "F" + std::to_string(*n);
  if (const NamedKeyRow* row = row_of(a.named)) return out + std::string(row->name);
  out += static_cast<char>(std::toupper(static_cast<unsigned char>(a.key)));
  return out;
}

// Unlike accelerator_text, this leaves a letter lower-cased as stored: 'z' gives "z".
std::string accelerator_key_name(const Accelerator& a) {
  if (auto n = function_key_number(a.named)) return "F" + std::to_string(*n);
  if (const NamedKeyRow* row = row_of(a.named)) return std::string(row->x_name);
  return std::string(1, a.key);
}

// A lone "&" is dropped, and the offset of the character after it is recorded. "&&" gives one "&".
// Only the first mark counts, and a trailing "&" is dropped with no mark. For example, "Save &As"
// gives "Save As" with mnemonic 5.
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
  // Never fails. The item takes the table's title unless one is given, keeps the table's shortcut,
  // and is always enabled.
  return std::make_shared<const MenuItem>(MenuItem{kind, title.value_or(s.title), s.accelerator, true});
}

std::expected<SubmenuRef, std::string> make_submenu(const AppHandle&, std::string title, bool enabled,
                                                    std::vector<MenuItemRef> items) {
  // One null item fails the whole submenu, and nothing is made.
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
  // The kinds are listed here in the order in which the submenu shows them.
  for (auto kind : {EditItemKind::Undo, EditItemKind::Redo, EditItemKind::Cut, EditItemKind::Copy,
                    EditItemKind::Paste, EditItemKind::SelectAll}) {
    auto item = SHELL_TRY(standard_edit_item(app, kind));
    items.push_back(std::move(item));
  }
  return make_submenu(app, std::move(title), true, std::move(items));
}

std::expected<MenuBarRef, std::string> default_menu(const AppHandle& app) {
  // The result is a bar with the single "Edit" submenu.
  auto edit = SHELL_TRY(standard_edit_submenu(app, "Edit"));
  return make_menu_bar(app, {std::move(edit)});
}

}  // namespace shell
