// A page's menu tree in the form that the panels' menu protocol reads: ids depth first, labels
// with their mnemonics, toggles, separators, submenus and the enabled state.

#include "shell/core/platform/tray.hpp"

#include <gtest/gtest.h>

namespace {

using shell::MenuKind;
using shell::MenuNodeRef;
using shell::MenuPropertyValue;

// Builds a free node of the given kind with its label text.
MenuNodeRef node(MenuKind kind, std::string text = {}) {
  auto n = std::make_shared<shell::MenuNode>();
  n->kind = kind;
  n->text = std::move(text);
  return n;
}

// A failed ASSERT in a void helper returns from the helper only, and the calling test goes on.
void put(const MenuNodeRef& into, std::initializer_list<MenuNodeRef> items) {
  for (const auto& item : items) ASSERT_TRUE(shell::insert_menu_item(*into, item));
}

// Prints a property by the alternative it holds: a quoted string, an integer, a bool, or otherwise
// the shortcut list, where each inner vector is one key combination. The keys are joined with "+".
std::string shown(const MenuPropertyValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return "\"" + *s + "\"";
  if (auto* i = std::get_if<std::int32_t>(&v)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  std::string out;
  for (const auto& combo : std::get<std::vector<std::vector<std::string>>>(v))
    for (const auto& key : combo) out += (out.empty() ? "" : "+") + key;
  return out;
}

// "id{name=value ...}" for one item, its children after it, depth first.
void describe(const shell::ExportedMenuItem& item, std::vector<std::string>& out) {
  std::string line = std::to_string(item.id) + "{";
  // No space is written straight after "{", so the first property follows the brace directly.
  for (const auto& [name, value] : item.properties) line += (line.back() == '{' ? "" : " ") + name + "=" + shown(value);
  out.push_back(line + "}");
  for (const auto& child : item.children) describe(child, out);
}

TEST(TrayMenu, TreeBecomesTheExportedLayout) {
  auto menu = node(MenuKind::menu);
  auto open = node(MenuKind::normal, "&Open_file");
  open->accelerator = shell::Accelerator{.primary = true, .shift = true, .key = 'o'};
  auto mute = node(MenuKind::check, "Mute");
  mute->checked = true;
  auto off = node(MenuKind::check, "Fish && chips");
  off->enabled = false;
  auto line = node(MenuKind::predefined);
  line->predefined = shell::PredefinedItem::separator;
  auto more = node(MenuKind::submenu, "&More");
  auto inner = node(MenuKind::icon, "Inner");
  put(menu, {open, mute, off, line, more});
  put(more, {inner});

  auto exported = shell::export_menu(menu);
  std::vector<std::string> lines;
  describe(exported.root, lines);
  // Ids run depth first from 0 at the root. In labels a mnemonic "&" becomes "_", a literal "_" is
  // doubled and "&&" becomes "&". A check item adds its toggle type and a state of 1 or 0, and a
  // separator carries only its type. Menus and submenus carry children-display, and the root
  // carries nothing else.
  const std::vector<std::string> expected = {
      "0{children-display=\"submenu\"}",
      "1{enabled=true label=\"_Open__file\" shortcut=Control+Shift+o}",
      "2{enabled=true label=\"Mute\" toggle-state=1 toggle-type=\"checkmark\"}",
      "3{enabled=false label=\"Fish & chips\" toggle-state=0 toggle-type=\"checkmark\"}",
      "4{type=\"separator\"}",
      "5{children-display=\"submenu\" enabled=true label=\"_More\"}",
      "6{enabled=true label=\"Inner\"}",
  };
  EXPECT_EQ(lines, expected);
  // Clicks come back by exported id: each id leads to its node.
  ASSERT_EQ(exported.nodes.size(), 7u);
  EXPECT_EQ(exported.nodes[1], open);
  EXPECT_EQ(exported.nodes[4], line);
  EXPECT_EQ(exported.nodes[6], inner);
}

TEST(TrayMenu, NoMenuIsAnEmptyTop) {
  // With no menu, export still gives a root with id 0 and a null node in slot 0. The id stays an
  // index into nodes.
  auto exported = shell::export_menu(nullptr);
  EXPECT_TRUE(exported.root.children.empty());
  EXPECT_EQ(exported.root.id, 0);
  ASSERT_EQ(exported.nodes.size(), 1u);
  EXPECT_EQ(exported.nodes[0], nullptr);
}

}  // namespace
