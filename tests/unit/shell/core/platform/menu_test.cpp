// The menu model: shortcuts, mnemonic titles, and the standard Edit menu.

#include "shell/core/platform/menu.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using shell::Accelerator;

// Each case is checked four ways: it parses, it equals the expected Accelerator, it gives the key
// name, and it survives a trip through accelerator_text and back. Case and modifier spellings fold
// together: "ctrl", "Command" and "CmdOrCtrl" all set primary, "Option" sets alt, and letters are
// stored in lower case.
TEST(Accelerators, ReadAndWritten) {
  using shell::NamedKey;
  // The text, what it reads as, and the key's name for GTK and the panels.
  const std::tuple<std::string_view, Accelerator, std::string_view> cases[] = {
      {"CmdOrCtrl+Z", {.primary = true, .key = 'z'}, "z"},
      {"CmdOrCtrl+Shift+Z", {.primary = true, .shift = true, .key = 'z'}, "z"},
      {"ctrl+alt+1", {.primary = true, .alt = true, .key = '1'}, "1"},
      {"Command+Option+Shift+k", {.primary = true, .shift = true, .alt = true, .key = 'k'}, "k"},
      {"Alt+E", {.alt = true, .key = 'e'}, "e"},
      // Keys that type nothing need no modifier.
      {"F5", {.named = NamedKey::f5}, "F5"},
      {"Alt+F4", {.alt = true, .named = NamedKey::f4}, "F4"},
      {"Shift+f24", {.shift = true, .named = NamedKey::f24}, "F24"},
      {"F1", {.named = NamedKey::f1}, "F1"},
      {"Delete", {.named = NamedKey::delete_key}, "Delete"},
      {"Shift+Delete", {.shift = true, .named = NamedKey::delete_key}, "Delete"},
      {"backspace", {.named = NamedKey::backspace}, "BackSpace"},
      {"Insert", {.named = NamedKey::insert}, "Insert"},
      {"Home", {.named = NamedKey::home}, "Home"},
      {"End", {.named = NamedKey::end}, "End"},
      {"Alt+PageUp", {.alt = true, .named = NamedKey::page_up}, "Page_Up"},
      {"PageDown", {.named = NamedKey::page_down}, "Page_Down"},
      {"Up", {.named = NamedKey::up}, "Up"},
      {"ArrowDown", {.named = NamedKey::down}, "Down"},
      {"Left", {.named = NamedKey::left}, "Left"},
      {"Alt+Right", {.alt = true, .named = NamedKey::right}, "Right"},
      {"Tab", {.named = NamedKey::tab}, "Tab"},
      {"Enter", {.named = NamedKey::enter}, "Return"},
      {"Return", {.named = NamedKey::enter}, "Return"},
      {"Escape", {.named = NamedKey::escape}, "Escape"},
      {"Esc", {.named = NamedKey::escape}, "Escape"},
      {"CmdOrCtrl+Space", {.primary = true, .named = NamedKey::space}, "space"},
      {"CmdOrCtrl+Plus", {.primary = true, .named = NamedKey::plus}, "plus"},
      {"Ctrl+Shift+Minus", {.primary = true, .shift = true, .named = NamedKey::minus}, "minus"},
  };
  for (const auto& [text, accelerator, key] : cases) {
    auto read = shell::parse_accelerator(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    EXPECT_EQ(*read, accelerator) << text;
    EXPECT_EQ(shell::accelerator_key_name(*read), key) << text;
    // accelerator_text writes one spelling, so "ctrl+alt+1" comes back as different text yet
    // parses to the same value.
    EXPECT_EQ(shell::parse_accelerator(shell::accelerator_text(*read)), *read) << text;
  }
  // The written form puts CmdOrCtrl before Shift, gives letters in upper case, and uses "PageUp"
  // rather than the "Page_Up" key name.
  EXPECT_EQ(shell::accelerator_text({.primary = true, .shift = true, .key = 'z'}), "CmdOrCtrl+Shift+Z");
  EXPECT_EQ(shell::accelerator_text({.alt = true, .named = NamedKey::page_up}), "Alt+PageUp");
  EXPECT_EQ(shell::accelerator_text({.named = NamedKey::f12}), "F12");
}

TEST(Accelerators, KeysThatTypeNeedCmdOrCtrlOrAlt) {
  // Bare or with Shift alone, these would take what the user types into a text field.
  for (std::string_view typing : {"E", "e", "1", "Shift+E", "shift+7", "Space", "Shift+Space", "Plus", "Minus",
                                  "Shift+Plus"}) {
    auto read = shell::parse_accelerator(typing);
    ASSERT_FALSE(read.has_value()) << typing;
    EXPECT_EQ(read.error(), "\"" + std::string(typing) +
                                "\" would take what the user types: a letter, a digit, Space, Plus or Minus needs "
                                "CmdOrCtrl or Alt");
  }
  // Each of these fails for want of a final key: an empty text, a modifier with nothing after it,
  // two letters, a symbol that is no named key, a function key outside F1 to F24 or written with a
  // leading zero, and the unaccepted alias "PgUp".
  for (std::string_view no_key : {"", "CmdOrCtrl+", "CmdOrCtrl+Shift", "CmdOrCtrl+ZZ", "CmdOrCtrl+?", "F0", "F25",
                                  "F05", "Ctrl+PgUp"}) {
    auto read = shell::parse_accelerator(no_key);
    ASSERT_FALSE(read.has_value()) << no_key;
    EXPECT_NE(read.error().find("does not end in a key"), std::string::npos) << no_key << ": " << read.error();
  }
  // These fail for other reasons, so only the failure is checked: two primary modifiers, an
  // unknown modifier, a repeated Shift, an empty part before "+", and "++".
  for (std::string_view bad : {"Ctrl+Cmd+Z", "Hyper+Z", "Shift+Shift+a", "+F5", "CmdOrCtrl++"})
    EXPECT_FALSE(shell::parse_accelerator(bad).has_value()) << bad;
}

// split_mnemonic returns the title without its marks, along with the index of the marked letter in
// that title. In "Save && &Quit" the doubled "&&" becomes one "&", so "Q" sits at index 7 of "Save
// & Quit". A lone "&" at the end marks nothing and is dropped, and "_" is kept as written.
TEST(MnemonicTitles, AmpersandMarksTheLetterAndDoubledIsLiteral) {
  using M = shell::MnemonicTitle;
  EXPECT_EQ(shell::split_mnemonic("Cu&t"), (M{"Cut", 2}));
  EXPECT_EQ(shell::split_mnemonic("&Copy"), (M{"Copy", 0}));
  EXPECT_EQ(shell::split_mnemonic("Undo"), (M{"Undo", std::nullopt}));
  EXPECT_EQ(shell::split_mnemonic("Save && &Quit"), (M{"Save & Quit", 7}));
  EXPECT_EQ(shell::split_mnemonic("&A&B"), (M{"AB", 0}));  // the first mark counts
  EXPECT_EQ(shell::split_mnemonic("trailing&"), (M{"trailing", std::nullopt}));
  EXPECT_EQ(shell::split_mnemonic("snake_case"), (M{"snake_case", std::nullopt}));
}

// default_menu builds a bar with one enabled "Edit" submenu. Its titles keep their "&" marks, so
// they are compared as written.
TEST(EditMenu, SixStandardItemsInOrderWithTheirShortcuts) {
  auto app = std::make_shared<shell::App>();
  auto bar = shell::default_menu(app);
  ASSERT_TRUE(bar.has_value()) << bar.error();
  ASSERT_EQ((*bar)->entries.size(), 1u);
  const auto& edit = *(*bar)->entries[0];
  EXPECT_EQ(edit.title, "Edit");
  EXPECT_TRUE(edit.enabled);
  std::vector<std::string> items;
  for (const auto& item : edit.items) items.push_back(item->title + " " + shell::accelerator_text(item->accelerator));
  EXPECT_EQ(items, (std::vector<std::string>{"Undo CmdOrCtrl+Z", "Redo CmdOrCtrl+Shift+Z", "Cu&t CmdOrCtrl+X",
                                             "&Copy CmdOrCtrl+C", "&Paste CmdOrCtrl+V", "Select &All CmdOrCtrl+A"}));
  // standard_edit_item keeps the kind's shortcut under the title it is given.
  auto titled = shell::standard_edit_item(app, shell::EditItemKind::Copy, "Duplicate");
  ASSERT_TRUE(titled.has_value());
  EXPECT_EQ((*titled)->title, "Duplicate");
  EXPECT_EQ((*titled)->accelerator, (Accelerator{.primary = true, .key = 'c'}));
  // A null entry makes make_submenu and make_menu_bar fail instead of building.
  EXPECT_FALSE(shell::make_submenu(app, "Edit", true, {nullptr}).has_value());
  EXPECT_FALSE(shell::make_menu_bar(app, {nullptr}).has_value());
}

}  // namespace
