// The GTK forms of menu trees: mnemonic titles, the keys of shortcuts, and the widgets of items.

#include "shell/gtk/menu_bar.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace {

using shell::MenuKind;
using shell::MenuNodeRef;

// Each case is a tree title and its GTK form: "&&" becomes a literal "&", and in "a_&b" the
// literal underscore is doubled to "__" before the mnemonic "_" for b, giving "a___b".
TEST(GtkMnemonics, UnderscoreBeforeTheLetterAndLiteralUnderscoresDoubled) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Cu&t", "Cu_t"},           {"&Copy", "_Copy"},       {"Undo", "Undo"},
      {"Save && &Quit", "Save & _Quit"}, {"snake_case", "snake__case"},
      {"a_&b", "a___b"},
  };
  for (auto [title, gtk] : cases) EXPECT_EQ(shell::gtk_mnemonic_title(title), gtk) << title;
}

TEST(GtkShortcuts, EveryKeyThatAShortcutNamesIsAKeyOfGtk) {
  std::vector<shell::Accelerator> keys;
  // Every integer value from f1 through minus is taken as a NamedKey, so any key whose value lies
  // between them is checked as well.
  for (auto k = int(shell::NamedKey::f1); k <= int(shell::NamedKey::minus); ++k)
    keys.push_back({.primary = true, .named = shell::NamedKey(k)});
  for (char c : std::string_view("az09")) keys.push_back({.primary = true, .key = c});
  for (const auto& key : keys) {
    const std::string name = shell::accelerator_key_name(key);
    // gdk_keyval_from_name gives GDK_KEY_VoidSymbol for a name GTK does not know; the
    // accelerator's text identifies the failing key.
    EXPECT_NE(gdk_keyval_from_name(name.c_str()), guint(GDK_KEY_VoidSymbol)) << shell::accelerator_text(key);
  }
}

class GtkMenuWidgets : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtk_init_check fails without a display, so the widget tests are skipped there rather than
    // failing.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  static MenuNodeRef node(MenuKind kind, std::string text = {}) {
    auto n = std::make_shared<shell::MenuNode>();
    n->kind = kind;
    n->text = std::move(text);
    return n;
  }
  static std::vector<GtkWidget*> items_of(GtkWidget* menu) {
    std::vector<GtkWidget*> out;
    // The list is freed but not its widgets, which the container still owns.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* at = children; at; at = at->next) out.push_back(GTK_WIDGET(at->data));
    g_list_free(children);
    return out;
  }
  // The texts of the labels inside `widget` that would be drawn.
  static std::vector<std::string> shown_labels(GtkWidget* widget) {
    std::vector<std::string> out;
    std::vector<GtkWidget*> left{widget};
    // A depth-first walk with an explicit stack; an invisible widget is skipped along with
    // everything inside it.
    while (!left.empty()) {
      GtkWidget* w = left.back();
      left.pop_back();
      if (!gtk_widget_get_visible(w)) continue;
      if (GTK_IS_LABEL(w)) out.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
      if (GTK_IS_CONTAINER(w))
        for (GtkWidget* child : items_of(w)) left.push_back(child);
    }
    return out;
  }
};

TEST_F(GtkMenuWidgets, AnIconItemShowsItsTextBesideItsIcon) {
  auto menu = node(MenuKind::menu);
  auto star = node(MenuKind::icon, "S&tar");
  // A 4x4 image of 4 bytes per pixel: 64 bytes, all 255.
  star->icon = std::make_shared<const shell::Image>(shell::Image{std::vector<std::uint8_t>(4 * 4 * 4, 255), 4, 4});
  star->accelerator = shell::Accelerator{.named = shell::NamedKey::f5};
  ASSERT_TRUE(shell::insert_menu_item(*menu, star));

  GtkWidget* popup = shell::build_gtk_popup_menu(*menu, {});
  // Sinking the floating reference keeps the popup alive until the unref below, after it is
  // destroyed.
  g_object_ref_sink(popup);
  gtk_widget_show_all(popup);
  auto items = items_of(popup);
  ASSERT_EQ(items.size(), 1u);
  // The title "S&tar" must show as the single label "Star".
  EXPECT_EQ(shown_labels(items[0]), std::vector<std::string>{"Star"});
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(items[0]));
  ASSERT_TRUE(GTK_IS_BOX(box));
  EXPECT_TRUE(GTK_IS_IMAGE(items_of(box).front()));
  gtk_widget_destroy(popup);
  g_object_unref(popup);
}

TEST_F(GtkMenuWidgets, SubmenusNestAsTheTreeDoesAtTheDeepestLevel) {
  auto menu = node(MenuKind::menu);
  MenuNodeRef at = menu;
  // Builds a chain of max_menu_depth - 1 nested submenus, so the leaf added next sits at the
  // deepest level the tree is built to here.
  for (std::size_t level = 1; level < shell::max_menu_depth; ++level) {
    auto sub = node(MenuKind::submenu, "Level " + std::to_string(level));
    ASSERT_TRUE(shell::insert_menu_item(*at, sub));
    at = sub;
  }
  ASSERT_TRUE(shell::insert_menu_item(*at, node(MenuKind::normal, "Deepest")));
  // A sibling added after the chain checks that the top level keeps both items in order.
  ASSERT_TRUE(shell::insert_menu_item(*menu, node(MenuKind::normal, "After")));

  GtkWidget* bar = shell::build_gtk_menu_bar(*menu, {}, nullptr);
  g_object_ref_sink(bar);
  gtk_widget_show_all(bar);
  auto top = items_of(bar);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(shown_labels(top[1]), std::vector<std::string>{"After"});
  GtkWidget* item = top[0];
  // Descends one level per pass; each submenu must hold exactly the one item of the chain.
  for (std::size_t level = 1; level < shell::max_menu_depth; ++level) {
    ASSERT_EQ(shown_labels(item), std::vector<std::string>{"Level " + std::to_string(level)});
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
    ASSERT_NE(submenu, nullptr) << level;
    auto inside = items_of(submenu);
    ASSERT_EQ(inside.size(), 1u) << level;
    item = inside[0];
  }
  EXPECT_EQ(shown_labels(item), std::vector<std::string>{"Deepest"});
  // The leaf is a plain item, so it has no submenu.
  EXPECT_EQ(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)), nullptr);
  gtk_widget_destroy(bar);
  g_object_unref(bar);
}

}  // namespace
