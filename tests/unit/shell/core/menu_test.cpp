// The menu model: shortcuts, mnemonic titles, and the standard Edit menu.

#include "shell/core/menu.hpp"

#include <gtest/gtest.h>

namespace {

using shell::Accelerator;

// Each case is read, compared field by field, then written out and read again; the round trip must
// give the same accelerator even though the inputs spell modifiers differently: "ctrl", "Command"
// and "CmdOrCtrl" all set primary, "Option" sets alt, and a key read as 'A' is kept as 'a'.
TEST(Accelerators, ReadAndWritten) {
  const std::pair<std::string_view, Accelerator> cases[] = {
      {"CmdOrCtrl+Z", {.primary = true, .key = 'z'}},
      {"CmdOrCtrl+Shift+Z", {.primary = true, .shift = true, .key = 'z'}},
      {"ctrl+alt+1", {.primary = true, .alt = true, .key = '1'}},
      {"Command+Option+Shift+k", {.primary = true, .shift = true, .alt = true, .key = 'k'}},
      {"A", {.key = 'a'}},
  };
  for (const auto& [text, accelerator] : cases) {
    auto read = shell::parse_accelerator(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    EXPECT_EQ(*read, accelerator) << text;
    EXPECT_EQ(shell::parse_accelerator(shell::accelerator_text(*read)), *read) << text;
  }
  // The written form puts CmdOrCtrl before Shift and writes the key in upper case, though it is
  // stored in lower case.
  EXPECT_EQ(shell::accelerator_text({.primary = true, .shift = true, .key = 'z'}), "CmdOrCtrl+Shift+Z");
  // Refused: empty text, a plus with no key, two names for the primary modifier together, an
  // unknown modifier, a key longer than one character, a '?' key, and a modifier named twice.
  for (std::string_view bad : {"", "CmdOrCtrl+", "Ctrl+Cmd+Z", "Hyper+Z", "CmdOrCtrl+ZZ", "CmdOrCtrl+?", "Shift+Shift+a"})
    EXPECT_FALSE(shell::parse_accelerator(bad).has_value()) << bad;
}

// Each single '&' is dropped and the index of the letter after the first one, counted in the
// stripped title, is kept; in "Save && &Quit" the doubled mark becomes one literal '&', the text
// is "Save & Quit", and the Q sits at index 7.
TEST(MnemonicTitles, AmpersandMarksTheLetterAndDoubledIsLiteral) {
  using M = shell::MnemonicTitle;
  EXPECT_EQ(shell::split_mnemonic("Cu&t"), (M{"Cut", 2}));
  EXPECT_EQ(shell::split_mnemonic("&Copy"), (M{"Copy", 0}));
  EXPECT_EQ(shell::split_mnemonic("Undo"), (M{"Undo", std::nullopt}));
  EXPECT_EQ(shell::split_mnemonic("Save && &Quit"), (M{"Save & Quit", 7}));
  EXPECT_EQ(shell::split_mnemonic("&A&B"), (M{"AB", 0}));  // the first mark counts
  // A closing '&' marks nothing and vanishes; underscores are left as they are.
  EXPECT_EQ(shell::split_mnemonic("trailing&"), (M{"trailing", std::nullopt}));
  EXPECT_EQ(shell::split_mnemonic("snake_case"), (M{"snake_case", std::nullopt}));
}

// The default bar holds one enabled Edit submenu; its item titles keep their '&' marks, and each
// item's shortcut is compared in its written form.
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
  // A standard item given its own title keeps the shortcut of its kind.
  auto titled = shell::standard_edit_item(app, shell::EditItemKind::Copy, "Duplicate");
  ASSERT_TRUE(titled.has_value());
  EXPECT_EQ((*titled)->title, "Duplicate");
  EXPECT_EQ((*titled)->accelerator, (Accelerator{.primary = true, .key = 'c'}));
  // A null entry makes the whole submenu or bar fail to build.
  EXPECT_FALSE(shell::make_submenu(app, "Edit", true, {nullptr}).has_value());
  EXPECT_FALSE(shell::make_menu_bar(app, {nullptr}).has_value());
}

}  // namespace
