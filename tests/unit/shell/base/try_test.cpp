// SHELL_TRY: a failure passes on at once, a value is given on, and the expression runs once.
#include "shell/base/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::expected<std::unique_ptr<int>, std::string> made(int n, int& calls) {
  ++calls;
  if (n < 0) return std::unexpected("negative: " + std::to_string(n));
  return std::make_unique<int>(n);
}

std::expected<void, std::string> checked(int n) {
  if (n == 0) return std::unexpected(std::string("zero"));
  return {};
}

// A move-only value comes out of the macro; nothing after a failure runs.
std::expected<int, std::string> doubled(int n, int& calls, bool& reached) {
  std::unique_ptr<int> value = SHELL_TRY(made(n, calls));
  SHELL_TRY(checked(*value));
  reached = true;
  return *value * 2;
}

TEST(ShellTry, GivesTheValueOrPassesTheFailureOnOnce) {
  struct Case {
    int n;
    std::expected<int, std::string> answer;
    bool reached;
  };
  const Case cases[] = {
      {4, 8, true},
      {-1, std::unexpected(std::string("negative: -1")), false},
      {0, std::unexpected(std::string("zero")), false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    bool reached = false;
    EXPECT_EQ(doubled(c.n, calls, reached), c.answer) << c.n;
    EXPECT_EQ(calls, 1) << c.n;
    EXPECT_EQ(reached, c.reached) << c.n;
  }
}

}  // namespace
