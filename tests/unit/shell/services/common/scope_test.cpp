// The file-system scope as texts: the application's own patterns against paths, and what each
// kind of pattern matches.
#include "shell/services/common/scope.hpp"

#include "context/context.hpp"

#include <gtest/gtest.h>

namespace {

using shell::fs::PathScope;
using shell::fs::ScopeFolders;

const ScopeFolders folders{.app_config = "/h/.config/id",
                           .app_data = "/h/.local/share/id",
                           .app_local_data = "/h/.local/share/id",
                           .app_cache = "/h/.cache/id",
                           .app_log = "/h/.local/share/id/logs"};

// The path texts of the application's service-wide scope of "fs", as the gate hands them on.
std::vector<std::string> application_allow_values() {
  static const auto ctx = context::build_context({});
  std::vector<std::string> out;
  for (const auto& v : ctx.gate.resolved().service_wide.at("fs").allow) out.push_back(*v.text_at("path"));
  return out;
}

TEST(FsScope, TheApplicationsPatternsHoldItsOwnFoldersAndNothingElse) {
  const PathScope scope(application_allow_values(), {}, folders);
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      // Each folder variable, the folder itself, its files and deeper ("/**").
      {"/h/.config/id", true},
      {"/h/.config/id/settings.json", true},
      {"/h/.local/share/id/a/b/c.txt", true},
      {"/h/.cache/id/deep/er/still", true},
      {"/h/.local/share/id/logs/today.log", true},
      // Outside: the user's files, the system's, the folders above, look-alike names.
      {"/h/.bashrc", false},
      {"/etc/passwd", false},
      {"/", false},
      {"/h", false},
      {"/h/.local/share", false},
      {"/h/.local/share/id2", false},
      {"/h/.local/share/idx/a", false},
      {"/h/.config/other/id", false},
      // "**/*" and "asset://localhost/**" are in the list, and match no absolute path.
      {"/tmp/x", false},
      {"/localhost/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
}

TEST(FsScope, EachKindOfPatternMatchesWhatItSays) {
  struct Case {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    const char* path;
    bool allowed;
  };
  const std::string d = "/h/.local/share/id";
  const Case cases[] = {
      // "*" within one component, "**" any number of whole components (none included).
      {{"$APPDATA/*"}, {}, "/h/.local/share/id/a", true},
      {{"$APPDATA/*"}, {}, "/h/.local/share/id/.hidden", true},
      {{"$APPDATA/*"}, {}, "/h/.local/share/id/a/b", false},
      {{"$APPDATA/*"}, {}, "/h/.local/share/id", false},
      {{"$APPDATA/**"}, {}, "/h/.local/share/id", true},
      {{"$APPDATA/**"}, {}, "/h/.local/share/id/a/b/c", true},
      {{"$APPDATA/*.json"}, {}, "/h/.local/share/id/s.json", true},
      {{"$APPDATA/*.json"}, {}, "/h/.local/share/id/s.txt", false},
      {{"$APPDATA/**/*.json"}, {}, "/h/.local/share/id/a/b/s.json", true},
      {{"$APPDATA/**/*.json"}, {}, "/h/.local/share/id/a/b/s.jsonx", false},
      {{"$APPDATA/a*b*c"}, {}, "/h/.local/share/id/aXbYbZc", true},
      {{"$APPDATA/a*b*c"}, {}, "/h/.local/share/id/aXbYcZ", false},
      // Every folder variable stands for its folder.
      {{"$APPCONFIG/*"}, {}, "/h/.config/id/x", true},
      {{"$APPLOCALDATA/*"}, {}, "/h/.local/share/id/x", true},
      {{"$APPCACHE/*"}, {}, "/h/.cache/id/x", true},
      {{"$APPLOG/*"}, {}, "/h/.local/share/id/logs/x", true},
      {{"$APPLOG/*"}, {}, "/h/.local/share/id/x", false},
      // An absolute pattern is taken as it is.
      {{"/srv/*"}, {}, "/srv/x", true},
      // What matches nothing: relative patterns, addresses, other or partial variables.
      {{"**/*"}, {}, "/h/.local/share/id/x", false},
      {{"**"}, {}, "/etc/passwd", false},
      {{"asset://localhost/**"}, {}, "/h/.local/share/id/x", false},
      {{"$HOME/**"}, {}, "/h/x", false},
      {{"$APPDATAX/*"}, {}, "/h/.local/share/id/x", false},
      {{"$APPDATA_old/*"}, {}, "/h/.local/share/id_old/x", false},
      // ".." in a pattern is worked out, also into the folder.
      {{"$APPDATA/../x"}, {}, "/h/.local/share/x", true},
      // Deny wins.
      {{"$APPDATA/**"}, {"$APPDATA/secret/**"}, "/h/.local/share/id/secret", false},
      {{"$APPDATA/**"}, {"$APPDATA/secret/**"}, "/h/.local/share/id/secret/key", false},
      {{"$APPDATA/**"}, {"$APPDATA/secret/**"}, "/h/.local/share/id/secrets", true},
      {{"$APPDATA/**"}, {"**/*"}, "/h/.local/share/id/a", true},
      // No allow values: nothing.
      {{}, {}, "/h/.local/share/id/a", false},
  };
  for (const auto& c : cases) {
    const PathScope scope(c.allow, c.deny, folders);
    EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path << " against " << (c.allow.empty() ? "" : c.allow[0]);
  }
}

TEST(FsScope, AFolderIsLiteralEvenWithPatternCharactersInIt) {
  ScopeFolders odd = folders;
  odd.app_data = "/h/we*ird";
  const PathScope scope({"$APPDATA/*"}, {}, odd);
  EXPECT_TRUE(scope.allows("/h/we*ird/a"));
  EXPECT_FALSE(scope.allows("/h/weXird/a"));
}

TEST(FsScope, PathsAreNormalisedBeforeMatching) {
  const std::pair<const char*, const char*> cases[] = {
      {"/h/.local/share/id/../../../.bashrc", "/h/.bashrc"},
      {"//a//b/", "/a/b"},
      {"/a/./b/..", "/a"},
      {"/..", "/"},
      {"/a/../../b", "/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell::fs::normalize_absolute(in), out) << in;
}

}  // namespace
