// The GTK forms of the menu model's texts.

#include "shell/gtk/menu_bar.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GtkMnemonics, UnderscoreBeforeTheLetterAndLiteralUnderscoresDoubled) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Cu&t", "Cu_t"},           {"&Copy", "_Copy"},       {"Undo", "Undo"},
      {"Save && &Quit", "Save & _Quit"}, {"snake_case", "snake__case"},
      {"a_&b", "a___b"},
  };
  for (auto [title, gtk] : cases) EXPECT_EQ(shell::gtk_mnemonic_title(title), gtk) << title;
}

}  // namespace
