// Which local files the asset scheme may serve.

#include "shell/core/platform/asset_scope.hpp"

#include <gtest/gtest.h>

namespace {

// The table pins the glob rules: "*" and "?" match only within one path component and never match
// a "/", while "**" spans components. An empty pattern matches only the empty path, and "**" alone
// matches even that.
TEST(AssetPathPattern, Wildcards) {
  struct Case {
    std::string_view pattern, path;
    bool matches;
  };
  const Case cases[] = {
      {"/home/u/pics/a.png", "/home/u/pics/a.png", true},
      {"/home/u/pics/a.png", "/home/u/pics/a.pn", false},
      {"/home/u/pics/*", "/home/u/pics/a.png", true},
      {"/home/u/pics/*", "/home/u/pics/sub/a.png", false},  // "*" stays within a component
      {"/home/u/pics/*", "/home/u/pics/", true},
      {"/home/u/**", "/home/u/pics/sub/a.png", true},
      {"/home/u/**", "/home/other", false},
      {"**/*.png", "/x/y/z.png", true},
      {"**/*.png", "/x/y/z.png.txt", false},
      {"/tmp/?.txt", "/tmp/a.txt", true},
      {"/tmp/?.txt", "/tmp/ab.txt", false},
      {"/tmp/?x", "/tmp//x", false},  // "?" is never "/"
      {"**", "", true},
      {"", "", true},
      {"", "/a", false},
      {"/a*b*c", "/aXbYc", true},
      {"/a*b*c", "/aXbY/c", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::asset_path_matches(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
}

TEST(AssetScope, PlainListOrAllowWithoutDeny) {
  shell::AssetPathScope plain = std::vector<std::string>{"/srv/a/**", "/srv/b/*.png"};
  EXPECT_TRUE(shell::in_asset_scope(plain, "/srv/a/x/y"));
  EXPECT_TRUE(shell::in_asset_scope(plain, "/srv/b/p.png"));
  EXPECT_FALSE(shell::in_asset_scope(plain, "/srv/b/x/p.png"));
  EXPECT_FALSE(shell::in_asset_scope(shell::AssetPathScope{}, "/srv/a/x"));  // nothing allowed

  shell::AssetPathScope lists = shell::AllowDenyPaths{{"/srv/**"}, {"/srv/secret/**", "**/.env"}};
  EXPECT_TRUE(shell::in_asset_scope(lists, "/srv/site/index.html"));
  EXPECT_FALSE(shell::in_asset_scope(lists, "/srv/secret/key"));
  EXPECT_FALSE(shell::in_asset_scope(lists, "/srv/site/.env"));
  EXPECT_FALSE(shell::in_asset_scope(lists, "/etc/passwd"));
}

}  // namespace
