// Menus that pages build: putting items in and taking them out, what is refused, finding by id.

#include "shell/core/menu_tree.hpp"

#include <gtest/gtest.h>

namespace {

using shell::MenuKind;
using shell::MenuNodeRef;

// Builds a free node with no parent and no items; the id stays empty unless one is given.
MenuNodeRef node(MenuKind kind, std::string id = {}) {
  auto n = std::make_shared<shell::MenuNode>();
  n->kind = kind;
  n->id = std::move(id);
  return n;
}

// Joins the ids of a menu's direct items with single spaces, so that order can be compared as one
// string.
std::string ids(const shell::MenuNode& menu) {
  std::string out;
  for (const auto& item : menu.items) out += (out.empty() ? "" : " ") + item->id;
  return out;
}

TEST(MenuTree, ItemsGoInAtTheirPositionAndComeOutWhole) {
  auto menu = node(MenuKind::menu, "root");
  auto a = node(MenuKind::normal, "a"), b = node(MenuKind::check, "b"), c = node(MenuKind::normal, "c");
  ASSERT_TRUE(shell::insert_menu_item(*menu, a));
  ASSERT_TRUE(shell::insert_menu_item(*menu, c));
  // Position 1 puts b between a and c; with no position an item goes to the end.
  ASSERT_TRUE(shell::insert_menu_item(*menu, b, 1));
  EXPECT_EQ(ids(*menu), "a b c");
  EXPECT_EQ(b->parent(), menu.get());

  // The taken node comes back to the caller with its parent link cleared, which is what lets it go
  // into another menu later.
  auto taken = shell::remove_menu_item_at(*menu, 0);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, a);
  EXPECT_EQ(a->parent(), nullptr);
  // Removal by reference matches the item among the menu's direct items.
  ASSERT_TRUE(shell::remove_menu_item(*menu, *c));
  EXPECT_EQ(ids(*menu), "b");
  // Taken out, an item may go into another menu.
  auto other = node(MenuKind::submenu, "other");
  EXPECT_TRUE(shell::insert_menu_item(*other, a));
  EXPECT_TRUE(shell::insert_menu_item(*other, c, 0));
  EXPECT_EQ(ids(*other), "c a");
}

TEST(MenuTree, RefusalsChangeNothing) {
  auto menu = node(MenuKind::menu, "root");
  auto sub = node(MenuKind::submenu, "sub");
  auto inner = node(MenuKind::submenu, "inner");
  auto item = node(MenuKind::normal, "item");
  ASSERT_TRUE(shell::insert_menu_item(*menu, sub));
  ASSERT_TRUE(shell::insert_menu_item(*sub, inner));
  ASSERT_TRUE(shell::insert_menu_item(*sub, item));

  struct Case {
    const char* what;
    shell::MenuNode& into;
    MenuNodeRef item;
    std::optional<std::size_t> at;
    std::string_view reason;
  };
  // Each case must fail with a reason containing the given words: item already sits in sub, a node
  // of kind menu may only be a root, a normal item holds nothing, and 3 lies past sub's two items.
  const Case cases[] = {
      {"an item in two menus", *menu, item, std::nullopt, "is in a menu already"},
      {"a menu into a menu", *sub, node(MenuKind::menu, "m"), std::nullopt, "cannot go into another menu"},
      {"into an item", *item, node(MenuKind::normal), std::nullopt, "holds no items"},
      {"past the end", *sub, node(MenuKind::normal), 3, "past the end"},
  };
  for (const auto& c : cases) {
    // The items are recorded first so that each refusal is checked to leave the target as it was.
    const std::string before = ids(c.into);
    auto put = shell::insert_menu_item(c.into, c.item, c.at);
    ASSERT_FALSE(put) << c.what;
    EXPECT_NE(put.error().find(c.reason), std::string::npos) << c.what << ": " << put.error();
    EXPECT_EQ(ids(c.into), before) << c.what;
  }
  // A submenu freed from its own menu still cannot go into itself, nor below itself.
  ASSERT_TRUE(shell::remove_menu_item(*menu, *sub));
  // Though sub has no parent now, putting it into itself or into its own child inner is still
  // refused, so the check looks at where the target lies below the item, not only at whether the
  // item is free.
  for (auto* into : {sub.get(), inner.get()}) {
    auto loop = shell::insert_menu_item(*into, sub);
    ASSERT_FALSE(loop);
    EXPECT_NE(loop.error().find("into itself"), std::string::npos) << loop.error();
  }

  EXPECT_FALSE(shell::remove_menu_item_at(*sub, 5));
  // item sits under sub, not directly under menu, so removing it from menu fails and sub keeps
  // both items.
  EXPECT_FALSE(shell::remove_menu_item(*menu, *item));  // not directly in it
  EXPECT_EQ(ids(*sub), "inner item");
}

TEST(MenuTree, FindsItemsByIdAtAnyDepthAndFreesThemWhenTheMenuGoes) {
  auto menu = node(MenuKind::menu, "root");
  auto sub = node(MenuKind::submenu, "file");
  auto save = node(MenuKind::normal, "save");
  ASSERT_TRUE(shell::insert_menu_item(*sub, save));
  ASSERT_TRUE(shell::insert_menu_item(*menu, sub));
  // The search goes through nested submenus, returning the node itself, a leaf or a submenu alike.
  EXPECT_EQ(shell::find_menu_item(*menu, "save"), save);
  EXPECT_EQ(shell::find_menu_item(*menu, "file"), sub);
  EXPECT_EQ(shell::find_menu_item(*menu, "root"), nullptr);  // the menu itself is not one of its items
  EXPECT_EQ(shell::find_menu_item(*menu, "nothing"), nullptr);
  // menu_root climbs the parent links from save through file to the root.
  EXPECT_EQ(&shell::menu_root(*save), menu.get());

  // Dropping the last reference to the root clears its child's parent link, so sub is free to go
  // into a new menu.
  menu.reset();
  EXPECT_EQ(sub->parent(), nullptr);
  EXPECT_TRUE(shell::insert_menu_item(*node(MenuKind::menu), sub));
}

TEST(MenuTree, KindsAndPredefinedItemsByName) {
  // Every kind comes back from its own name; names are case-sensitive, and predefined items are
  // named in snake_case.
  for (auto kind : {MenuKind::menu, MenuKind::submenu, MenuKind::normal, MenuKind::check, MenuKind::icon,
                    MenuKind::predefined})
    EXPECT_EQ(shell::menu_kind_named(shell::menu_kind_name(kind)), kind);
  EXPECT_FALSE(shell::menu_kind_named("Menu"));
  EXPECT_EQ(shell::predefined_item_named("select_all"), shell::PredefinedItem::select_all);
  EXPECT_EQ(shell::predefined_item_named("show_all"), shell::PredefinedItem::show_all);
  EXPECT_FALSE(shell::predefined_item_named("selectAll"));
  EXPECT_EQ(shell::predefined_text(shell::PredefinedItem::copy), "&Copy");
  EXPECT_EQ(shell::predefined_accelerator(shell::PredefinedItem::quit),
            (shell::Accelerator{.primary = true, .key = 'q'}));
  // A separator has no shortcut, so the optional is empty.
  EXPECT_FALSE(shell::predefined_accelerator(shell::PredefinedItem::separator));
}

// The bar becomes the root menu, Edit a submenu holding one predefined node per standard item,
// each with a shortcut, and the text keeps its '&' mark.
TEST(MenuTree, TheEditMenuBarAsATree) {
  auto app = std::make_shared<shell::App>();
  auto bar = shell::default_menu(app);
  ASSERT_TRUE(bar);
  auto tree = shell::menu_tree_of(**bar);
  ASSERT_EQ(tree->kind, MenuKind::menu);
  ASSERT_EQ(tree->items.size(), 1u);
  const auto& edit = *tree->items[0];
  EXPECT_EQ(edit.kind, MenuKind::submenu);
  EXPECT_EQ(edit.text, "Edit");
  std::vector<shell::PredefinedItem> items;
  for (const auto& item : edit.items) {
    EXPECT_EQ(item->kind, MenuKind::predefined);
    EXPECT_TRUE(item->accelerator);
    items.push_back(item->predefined);
  }
  using P = shell::PredefinedItem;
  EXPECT_EQ(items, (std::vector<P>{P::undo, P::redo, P::cut, P::copy, P::paste, P::select_all}));
  EXPECT_EQ(edit.items[2]->text, "Cu&t");
}

}  // namespace
