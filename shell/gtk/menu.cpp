/*
 * Builds the immutable menu values declared in menu.hpp and converts titles for GTK. Standard edit
 * items take their default title and accelerator from a fixed table per kind, submenus and the
 * menu bar refuse any null element, and "&" mnemonics are rewritten into GTK's "_" form. The
 * AppHandle arguments are not read here.
 */
#include "shell/gtk/menu.hpp"

namespace shell {
namespace {

struct StandardItem {
  const char* title;
  const char* accelerator;
};

// Each EditItemKind has one default title and GTK accelerator text; the final return only serves a
// value outside the enumerators and gives empty strings.
StandardItem standard(EditItemKind kind) {
  switch (kind) {
    case EditItemKind::Undo: return {"Undo", "<Control>z"};
    case EditItemKind::Redo: return {"Redo", "<Control><Shift>z"};
    case EditItemKind::Cut: return {"Cu&t", "<Control>x"};
    case EditItemKind::Copy: return {"&Copy", "<Control>c"};
    case EditItemKind::Paste: return {"&Paste", "<Control>v"};
    case EditItemKind::SelectAll: return {"Select &All", "<Control>a"};
  }
  return {"", ""};
}

}  // namespace

std::expected<MenuItemRef, std::string> standard_edit_item(const AppHandle&, EditItemKind kind,
                                                           std::optional<std::string> title) {
  auto s = standard(kind);
  // A caller's title replaces the default one while the kind's accelerator stays; the item is
  // always enabled and this path never returns an error.
  return std::make_shared<const MenuItem>(MenuItem{kind, title.value_or(s.title), s.accelerator, true});
}

std::expected<SubmenuRef, std::string> make_submenu(const AppHandle&, std::string title, bool enabled,
                                                    std::vector<MenuItemRef> items) {
  // One null element fails the whole submenu, so anything that reads the result can dereference
  // every item.
  for (const auto& item : items)
    if (!item) return std::unexpected(std::string("a submenu item is missing"));
  return std::make_shared<const Submenu>(Submenu{std::move(title), enabled, std::move(items)});
}

std::expected<MenuBarRef, std::string> make_menu_bar(const AppHandle&, std::vector<SubmenuRef> entries) {
  for (const auto& entry : entries)
    if (!entry) return std::unexpected(std::string("a menu bar entry is missing"));
  return std::make_shared<const MenuBar>(MenuBar{std::move(entries)});
}

// For example, "Cu&t" gives "Cu_t", "a_b" gives "a__b" and "R&&D" gives "R&D"; a lone "&" at the
// end becomes a trailing "_".
std::string gtk_mnemonic_title(std::string_view title) {
  std::string out;
  for (std::size_t i = 0; i < title.size(); ++i) {
    char c = title[i];
    if (c == '&') {
      if (i + 1 < title.size() && title[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace shell
