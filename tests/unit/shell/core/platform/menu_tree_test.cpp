// Menus that pages build: putting items in and taking them out, what is refused, finding by id.

#include "shell/core/platform/menu_events.hpp"
#include "shell/core/platform/menu_tree.hpp"
#include "shell/core/platform/tray.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using shell::MenuKind;
using shell::MenuNode;
using shell::MenuNodeRef;

// Builds a free node with no parent and the given kind and id, for each test to wire up.
MenuNodeRef node(MenuKind kind, std::string id = {}) {
  auto n = std::make_shared<shell::MenuNode>();
  n->kind = kind;
  n->id = std::move(id);
  return n;
}

// Lists the ids of the menu's direct items in order, separated by spaces. Nested items are not
// included.
std::string ids(const shell::MenuNode& menu) {
  std::string out;
  for (const auto& item : menu.items) out += (out.empty() ? "" : " ") + item->id;
  return out;
}

// The one path of a chosen item, wherever its menu is shown: what is no choice is dropped, a check
// item changes and those who show its tree hear of it before the handler, which reads the new state.
TEST(MenuEvents, AChosenItemTogglesAndTellsTheShowersBeforeTheHandler) {
  auto menu = node(MenuKind::menu, "root");
  auto sub = node(MenuKind::submenu, "sub");
  auto check = node(MenuKind::check, "check");
  auto off = node(MenuKind::normal, "off");
  off->enabled = false;
  ASSERT_TRUE(shell::insert_menu_items(*sub, std::vector{check}));
  ASSERT_TRUE(shell::insert_menu_items(*menu, std::vector{sub, off}));

  shell::MenuEvents events;
  std::vector<std::string> heard;
  events.watch_changes([&](const MenuNode& root) { heard.push_back("changed " + root.id); });
  events.watch_changes([&](const MenuNode& root) { heard.push_back("also " + root.id); });
  events.on_choice([&](const shell::MenuChoice& c) {
    heard.push_back("chosen " + c.item->id + (c.item->checked ? " on" : " off") + " to \"" + c.webview + "\"");
  });
  // The first two choices toggle the check item on and then off. Each time both watchers hear of
  // the tree's root, in the order they were added, before the handler runs. The webview string is
  // whatever the choice carried, and it is empty when none was given.
  events.chosen({check});
  events.chosen({check, "tray-view"});
  events.chosen({off});             // disabled
  events.chosen({sub});             // holds items
  events.chosen({nullptr});
  // changed() tells the watchers about the root of the node's tree, so even the disabled item
  // reports "root". It calls no handler.
  events.changed(*off);
  EXPECT_EQ(heard, (std::vector<std::string>{"changed root", "also root", "chosen check on to \"\"", "changed root",
                                             "also root", "chosen check off to \"tray-view\"", "changed root",
                                             "also root"}));
}

// With no position an item is appended; with one it goes in before that index, so b at 1 lands
// between a and c. Each item knows its parent, and removing it by index or by node clears that
// parent.
TEST(MenuTree, ItemsGoInAtTheirPositionAndComeOutWhole) {
  auto menu = node(MenuKind::menu, "root");
  auto a = node(MenuKind::normal, "a"), b = node(MenuKind::check, "b"), c = node(MenuKind::normal, "c");
  ASSERT_TRUE(shell::insert_menu_item(*menu, a));
  ASSERT_TRUE(shell::insert_menu_item(*menu, c));
  ASSERT_TRUE(shell::insert_menu_item(*menu, b, 1));
  EXPECT_EQ(ids(*menu), "a b c");
  EXPECT_EQ(b->parent(), menu.get());

  // remove_menu_item_at hands back the removed node, so the caller keeps it alive and can put it
  // elsewhere.
  auto taken = shell::remove_menu_item_at(*menu, 0);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, a);
  EXPECT_EQ(a->parent(), nullptr);
  ASSERT_TRUE(shell::remove_menu_item(*menu, *c));
  EXPECT_EQ(ids(*menu), "b");
  // Taken out, an item may go into another menu.
  auto other = node(MenuKind::submenu, "other");
  EXPECT_TRUE(shell::insert_menu_item(*other, a));
  EXPECT_TRUE(shell::insert_menu_item(*other, c, 0));
  EXPECT_EQ(ids(*other), "c a");
}

// Each case must be refused with its reason in the error text. The ids are compared before and
// after to show that a refusal changes nothing.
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
  // sub holds two items, so positions 0 to 2 are valid and 3 is past the end.
  const Case cases[] = {
      {"an item in two menus", *menu, item, std::nullopt, "is in a menu already"},
      {"a menu into a menu", *sub, node(MenuKind::menu, "m"), std::nullopt, "cannot go into another menu"},
      {"into an item", *item, node(MenuKind::normal), std::nullopt, "holds no items"},
      {"past the end", *sub, node(MenuKind::normal), 3, "past the end"},
  };
  for (const auto& c : cases) {
    const std::string before = ids(c.into);
    auto put = shell::insert_menu_item(c.into, c.item, c.at);
    ASSERT_FALSE(put) << c.what;
    EXPECT_NE(put.error().find(c.reason), std::string::npos) << c.what << ": " << put.error();
    EXPECT_EQ(ids(c.into), before) << c.what;
  }
  // A submenu freed from its own menu still cannot go into itself, nor below itself.
  ASSERT_TRUE(shell::remove_menu_item(*menu, *sub));
  // Even once sub is free, putting it into itself or into inner, one of its own items, would make
  // a loop.
  for (auto* into : {sub.get(), inner.get()}) {
    auto loop = shell::insert_menu_item(*into, sub);
    ASSERT_FALSE(loop);
    EXPECT_NE(loop.error().find("into itself"), std::string::npos) << loop.error();
  }

  // sub holds only two items, so index 5 removes nothing.
  EXPECT_FALSE(shell::remove_menu_item_at(*sub, 5));
  EXPECT_FALSE(shell::remove_menu_item(*menu, *item));  // not directly in it
  EXPECT_EQ(ids(*sub), "inner item");
}

// find_menu_item searches items at every depth but not the node it starts from. menu_root follows
// parents up to the top.
TEST(MenuTree, FindsItemsByIdAtAnyDepthAndFreesThemWhenTheMenuGoes) {
  auto menu = node(MenuKind::menu, "root");
  auto sub = node(MenuKind::submenu, "file");
  auto save = node(MenuKind::normal, "save");
  ASSERT_TRUE(shell::insert_menu_item(*sub, save));
  ASSERT_TRUE(shell::insert_menu_item(*menu, sub));
  EXPECT_EQ(shell::find_menu_item(*menu, "save"), save);
  EXPECT_EQ(shell::find_menu_item(*menu, "file"), sub);
  EXPECT_EQ(shell::find_menu_item(*menu, "root"), nullptr);  // the menu itself is not one of its items
  EXPECT_EQ(shell::find_menu_item(*menu, "nothing"), nullptr);
  EXPECT_EQ(&shell::menu_root(*save), menu.get());

  // The parent link does not keep the menu alive. Once the menu goes, sub has no parent and can go
  // into a new menu.
  menu.reset();
  EXPECT_EQ(sub->parent(), nullptr);
  EXPECT_TRUE(shell::insert_menu_item(*node(MenuKind::menu), sub));
}

// A chain of `n` submenus, each in the one before it: the first and the last.
std::pair<MenuNodeRef, MenuNodeRef> chain(std::size_t n) {
  auto first = node(MenuKind::submenu, "1");
  MenuNodeRef last = first;
  for (std::size_t i = 2; i <= n; ++i) {
    auto next = node(MenuKind::submenu, std::to_string(i));
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(shell::insert_menu_item(*last, next));
    last = next;
  }
  return {first, last};
}

// A chain put in at level L with length N puts its last submenu at L + N, and it fits only if that
// sum is at most max_menu_depth. For example, at level max - 1 a chain of 1 ends at max and fits,
// while a chain of 2 ends at max + 1 and is refused.
TEST(MenuTree, NestingIsBoundedCountingTheLevelsAboveAndBelow) {
  constexpr std::size_t max = shell::max_menu_depth;
  // Where the chain goes in (0: the menu itself), how long it is, and whether it fits: its last
  // submenu ends up at the sum of the two.
  const std::tuple<std::size_t, std::size_t, bool> cases[] = {
      {0, max, true},     {0, max + 1, false}, {max - 1, 1, true},
      {max - 1, 2, false}, {max / 2, max / 2, true}, {max / 2, max / 2 + 1, false},
  };
  for (const auto& [level, length, fits] : cases) {
    auto menu = node(MenuKind::menu, "root");
    MenuNodeRef into = menu;
    // At level 0 the chain goes straight into the menu. Otherwise a chain of `level` submenus is
    // put in first, and the new chain goes into its last submenu.
    if (level > 0) {
      auto [first, last] = chain(level);
      ASSERT_TRUE(shell::insert_menu_item(*menu, first));
      into = last;
    }
    auto [top, bottom] = chain(length);
    auto put = shell::insert_menu_item(*into, top);
    EXPECT_EQ(put.has_value(), fits) << level << " + " << length;
    if (fits) continue;
    // The error names the top of the refused chain and the depth it would reach. The chain stays
    // free, and the target stays empty.
    EXPECT_EQ(put.error(), "the submenu \"1\" would reach " + std::to_string(level + length) +
                               " levels deep, deeper than the bound of " + std::to_string(max) + " levels");
    EXPECT_EQ(top->parent(), nullptr);
    EXPECT_TRUE(into->items.empty());
  }
}

// The bound counts every item at every depth of the root's tree, but not the root itself. Here sub
// plus its max - 2 items make max - 1, so one place is left. The submenu pair brings itself and
// its item, 2 in all, which makes max + 1.
TEST(MenuTree, ATreeHoldsABoundedNumberOfItemsAndTakesThemAllOrNone) {
  auto menu = node(MenuKind::menu, "root");
  auto sub = node(MenuKind::submenu, "sub");
  ASSERT_TRUE(shell::insert_menu_item(*menu, sub));
  for (std::size_t i = 2; i < shell::max_menu_items; ++i) ASSERT_TRUE(shell::insert_menu_item(*sub, node(MenuKind::normal)));
  // One place left in the tree of `menu`, wherever the item goes in it.
  auto pair = node(MenuKind::submenu, "pair");
  ASSERT_TRUE(shell::insert_menu_item(*pair, node(MenuKind::normal)));
  const std::string full = "the menu \"root\" would hold " + std::to_string(shell::max_menu_items + 1) +
                           " items, more than the bound of " + std::to_string(shell::max_menu_items) + " items";
  EXPECT_EQ(shell::insert_menu_item(*sub, pair).error(), full);
  const MenuNodeRef two[] = {node(MenuKind::normal, "a"), node(MenuKind::normal, "b")};
  // insert_menu_items takes all or none. Two items would also make max + 1, so neither goes in,
  // the menu still holds only sub, and two[0] stays free.
  EXPECT_EQ(shell::insert_menu_items(*menu, two).error(), full);
  EXPECT_EQ(menu->items.size(), 1u);
  EXPECT_EQ(two[0]->parent(), nullptr);
  ASSERT_TRUE(shell::insert_menu_item(*menu, two[0]));  // the last place
  // With the tree now at the bound, one more item is refused wherever it goes, even deep in sub.
  EXPECT_EQ(shell::insert_menu_item(*sub, two[1]).error(),
            "the menu \"root\" would hold " + std::to_string(shell::max_menu_items + 1) + " items, more than the bound of " +
                std::to_string(shell::max_menu_items) + " items");
  // An item given twice in one call goes nowhere.
  auto free = node(MenuKind::submenu, "free");
  const MenuNodeRef twice[] = {two[1], two[1]};
  // The duplicate is caught before anything is inserted, so free stays empty.
  EXPECT_EQ(shell::insert_menu_items(*free, twice).error(), "the normal \"b\" is given twice: an item sits in one place only");
  EXPECT_TRUE(free->items.empty());
}

TEST(MenuTree, ADeepTreeIsSearchedExportedAndDestroyedWithoutOneCallPerLevel) {
  // Deeper than any tree that insert_menu_item lets be made, and deep enough that a walk calling
  // itself per level would overflow the stack.
  constexpr std::size_t depth = 100000;
  // The chain is built by pushing into items directly, so insert_menu_item's depth bound never
  // sees this tree.
  auto menu = node(MenuKind::menu, "root");
  MenuNode* at = menu.get();
  std::weak_ptr<shell::MenuNode> deepest;
  for (std::size_t i = 1; i <= depth; ++i) {
    auto next = node(i == depth ? MenuKind::normal : MenuKind::submenu, std::to_string(i));
    at->items.push_back(next);
    at = next.get();
    deepest = next;
  }
  EXPECT_EQ(shell::find_menu_item(*menu, std::to_string(depth)), deepest.lock());
  EXPECT_EQ(shell::find_menu_item(*menu, "none"), nullptr);
  {
    // export_menu numbers nodes depth first from the root at 0, so nodes[depth] is the deepest
    // item. Following first children walks exactly depth levels.
    auto exported = shell::export_menu(menu);
    ASSERT_EQ(exported.nodes.size(), depth + 1);
    EXPECT_EQ(exported.nodes[depth], deepest.lock());
    const shell::ExportedMenuItem* item = &exported.root;
    std::size_t levels = 0;
    while (!item->children.empty()) {
      item = &item->children[0];
      ++levels;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(item->id, std::int32_t(depth));
  }
  // An item that the page still holds outlives the tree, with what lies below it.
  auto middle = shell::find_menu_item(*menu, "500");
  // Each node owns its items, so holding "500" keeps every node below it alive after the root
  // goes. Dropping it frees the rest.
  menu.reset();
  EXPECT_FALSE(deepest.expired());
  middle.reset();
  EXPECT_TRUE(deepest.expired());
}

// count_in adds a node to the shared counter once. The count falls when the node is destroyed, not
// when the test lets go of it.
TEST(MenuTree, NodesCountThemselvesForAsLongAsTheyLive) {
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  auto menu = node(MenuKind::menu);
  auto item = node(MenuKind::normal);
  menu->count_in(count);
  item->count_in(count);
  item->count_in(count);  // once only
  ASSERT_TRUE(shell::insert_menu_item(*menu, item));
  EXPECT_EQ(count->load(), 2u);
  item.reset();
  EXPECT_EQ(count->load(), 2u);  // held by the menu
  menu.reset();
  EXPECT_EQ(count->load(), 0u);
}

// Kind names round trip through menu_kind_named, and name lookups are case sensitive.
// predefined_text keeps the "&" mark, and a separator has no accelerator.
TEST(MenuTree, KindsAndPredefinedItemsByName) {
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
  EXPECT_FALSE(shell::predefined_accelerator(shell::PredefinedItem::separator));
}

// menu_tree_of turns the bar into a menu node and Edit into a submenu. Each standard item becomes
// a predefined node that carries an accelerator.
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
  // The text keeps the mnemonic mark "&".
  EXPECT_EQ(edit.items[2]->text, "Cu&t");
}

}  // namespace
