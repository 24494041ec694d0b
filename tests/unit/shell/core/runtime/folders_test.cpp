/*
 * Tests the functions that work out an application's standard folders from a home folder, an
 * identifier, an environment lookup and the text of a user-dirs file, and then the live lookups
 * that read the real environment and that file. The pure functions take an EnvLookup, so each case
 * supplies its own variables through env_of and never touches the process environment. The
 * LiveFolders fixture points HOME and XDG_CONFIG_HOME at a per-process temporary root, so live
 * calls read files written there. Those tests also check that resolving a folder creates nothing
 * on disk.
 */
#include "shell/core/runtime/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace {

using shell::EnvLookup;

// The map is moved into the closure so the lookup outlives the caller's map; an absent name gives
// nullopt, which the code under test treats apart from a set but empty value.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An empty HOME counts as unset and falls back to the database answer, as in "/db"; with neither
// source there is no home at all.
TEST(Folders, HomeIsHomeWhenSetAndNotEmptyElseTheUserDatabase) {
  EXPECT_EQ(shell::home_folder_from(env_of({{"HOME", "/h"}}), "/db"), "/h");
  EXPECT_EQ(shell::home_folder_from(env_of({{"HOME", ""}}), "/db"), "/db");
  EXPECT_EQ(shell::home_folder_from(env_of({}), "/db"), "/db");
  EXPECT_EQ(shell::home_folder_from(env_of({}), std::nullopt), std::nullopt);
}

// Data, local data and config share one folder under Application Support, while cache and logs get
// their own Library folders, each ending in the identifier.
TEST(Folders, MacosRules) {
  auto f = shell::macos_folders("/Users/ann", "com.example.app");
  EXPECT_EQ(f.home, "/Users/ann");
  EXPECT_EQ(f.app_data, "/Users/ann/Library/Application Support/com.example.app");
  EXPECT_EQ(f.app_local_data, f.app_data);
  EXPECT_EQ(f.app_config, f.app_data);
  EXPECT_EQ(f.app_cache, "/Users/ann/Library/Caches/com.example.app");
  EXPECT_EQ(f.app_log, "/Users/ann/Library/Logs/com.example.app");
  EXPECT_EQ(f.download, "/Users/ann/Downloads");
}

// With no variables and no user-dirs text, every folder is derived from home, and the log folder
// is a logs subfolder of the data folder rather than a base of its own.
TEST(Folders, XdgDefaultsBelowHome) {
  auto f = shell::xdg_folders("/home/ann", "com.example.app", env_of({}), std::nullopt);
  EXPECT_EQ(f.app_data, "/home/ann/.local/share/com.example.app");
  EXPECT_EQ(f.app_local_data, f.app_data);
  EXPECT_EQ(f.app_config, "/home/ann/.config/com.example.app");
  EXPECT_EQ(f.app_cache, "/home/ann/.cache/com.example.app");
  EXPECT_EQ(f.app_log, "/home/ann/.local/share/com.example.app/logs");
  EXPECT_EQ(f.download, "/home/ann/Downloads");
}

// "/c/" still gives "/c/id", so the join adds no second slash; the log folder follows
// XDG_DATA_HOME because it sits inside the data folder.
TEST(Folders, XdgVariablesCountOnlyWhenAbsolute) {
  auto set = shell::xdg_folders("/home/ann", "id",
                                env_of({{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c/"},
                                        {"XDG_CACHE_HOME", "/k"}}),
                                std::nullopt);
  EXPECT_EQ(set.app_data, "/d/id");
  EXPECT_EQ(set.app_config, "/c/id");
  EXPECT_EQ(set.app_cache, "/k/id");
  EXPECT_EQ(set.app_log, "/d/id/logs");

  // An empty value or a relative one such as "relative/c" is passed over, and the default under
  // home is used instead.
  auto ignored = shell::xdg_folders(
      "/home/ann", "id", env_of({{"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", "relative/c"}}), std::nullopt);
  EXPECT_EQ(ignored.app_data, "/home/ann/.local/share/id");
  EXPECT_EQ(ignored.app_config, "/home/ann/.config/id");
}

TEST(Folders, XdgUserDirsGiveTheDownloadFolder) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // $HOME is expanded only when a slash or the closing quote follows it, so "$HOMEX" fails. A
  // trailing slash is dropped, escaped quotes are unescaped, and the last matching line wins.
  // Commented lines and keys that merely start with the name are skipped, and an unclosed quote or
  // a relative path gives no folder.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ann/Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "/home/ann/Téléchargements"},
      {"  XDG_DOWNLOAD_DIR = \"/srv/dl/\"", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", "/home/ann/My \"Files\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/ann"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/ann/b"},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/a\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unclosed\n", std::nullopt},
      {"#XDG_DOWNLOAD_DIR=\"/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"/x\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::xdg_user_dir_from(c.text, "XDG_DOWNLOAD_DIR", "/home/ann"), c.expected) << c.text;
  }
  // A matching entry in the user-dirs text overrides the default; text without that key leaves the
  // download folder at home/Downloads.
  auto with = shell::xdg_folders("/home/ann", "id", env_of({}), std::string("XDG_DOWNLOAD_DIR=\"/srv/dl\"\n"));
  EXPECT_EQ(with.download, "/srv/dl");
  auto without = shell::xdg_folders("/home/ann", "id", env_of({}), std::string("XDG_MUSIC_DIR=\"/m\"\n"));
  EXPECT_EQ(without.download, "/home/ann/Downloads");
}

// Unlike download, the other user folders stay empty when the file has no entry for them. The
// temporary folder needs an absolute TMPDIR and otherwise falls back to "/tmp".
TEST(Folders, UserFoldersOnlyFromTheirEntriesAndTempFromTmpdir) {
  // Desktop, documents, pictures, music, videos; then the temporary folder.
  using Found = std::vector<std::optional<std::string>>;
  auto user_folders = [](const shell::StandardFolders& f) {
    return Found{f.desktop, f.document, f.picture, f.audio, f.video, f.temp};
  };
  const std::string dirs =
      "XDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\nXDG_PICTURES_DIR=\"$HOME/Pics\"\n"
      "XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n";
  EXPECT_EQ(user_folders(shell::xdg_folders("/home/ann", "id", env_of({{"TMPDIR", "/var/tmp/ann"}}), dirs)),
            (Found{"/home/ann/Desk", "/srv/docs", "/home/ann/Pics", "/home/ann/Music", "/home/ann/Videos",
                   "/var/tmp/ann"}));

  // Only the download folder has a fallback; a relative TMPDIR is ignored.
  auto unset = shell::xdg_folders("/home/ann", "id", env_of({{"TMPDIR", "tmp"}}), std::nullopt);
  EXPECT_EQ(unset.download, "/home/ann/Downloads");
  EXPECT_EQ(user_folders(unset), (Found{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp"}));

  // On macOS the user folders are fixed names under home, such as Movies for video, and TMPDIR
  // comes back exactly as given, trailing slash included.
  EXPECT_EQ(user_folders(shell::macos_folders("/Users/ann", "id", env_of({{"TMPDIR", "/var/folders/x/T/"}}))),
            (Found{"/Users/ann/Desktop", "/Users/ann/Documents", "/Users/ann/Pictures", "/Users/ann/Music",
                   "/Users/ann/Movies", "/var/folders/x/T/"}));
}

// Each folder's name must map back to the same folder; the lookup is case-sensitive, so "APPDATA"
// fails.
TEST(Folders, NamesAreTheFolderWordsOfTheFileSystemScopes) {
  std::vector<std::string> names;
  for (auto folder : shell::all_folders()) {
    names.emplace_back(shell::folder_name(folder));
    EXPECT_EQ(shell::folder_from_name(names.back()), folder);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"appconfig", "appdata", "applocaldata", "appcache", "applog", "home",
                                              "download", "document", "desktop", "picture", "audio", "video",
                                              "temp"}));
  EXPECT_EQ(shell::folder_from_name("APPDATA"), std::nullopt);
  EXPECT_EQ(shell::folder_from_name(""), std::nullopt);
}

// A slash is added only when the folder does not already end in one, so the root "/" gives "/x"
// and an empty name leaves a trailing slash.
TEST(Folders, JoinPutsOneSlashBetween) {
  EXPECT_EQ(shell::join_in_folder("/tmp/out", "report.pdf"), "/tmp/out/report.pdf");
  EXPECT_EQ(shell::join_in_folder("/tmp/out/", "report.pdf"), "/tmp/out/report.pdf");
  EXPECT_EQ(shell::join_in_folder("/tmp/out", ""), "/tmp/out/");
  EXPECT_EQ(shell::join_in_folder("/", "x"), "/x");
}

// The live lookup reads the environment and the user-dirs file at every call.
class LiveFolders : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes that run at the same time from sharing
  // a root. XDG_DATA_HOME is unset so the data-folder test starts from the default.
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("folders_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "config");
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

// The file is rewritten between calls, and each result follows the new text, which shows it is
// read again every time.
TEST_F(LiveFolders, ResolveInDownloadFolderFollowsUserDirsAndCreatesNothing) {
  EXPECT_EQ(shell::resolve_in_download_folder("report.pdf"), (root / "Downloads/report.pdf").string());
  EXPECT_EQ(shell::resolve_in_download_folder(""), (root / "Downloads").string() + "/");

  std::ofstream(root / "config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n";
  EXPECT_EQ(shell::resolve_in_download_folder("get?id=7"), (root / "dl/get?id=7").string());
  std::ofstream(root / "config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/\"\n";
  EXPECT_EQ(shell::resolve_in_download_folder("a"), "/a");

  EXPECT_FALSE(std::filesystem::exists(root / "Downloads"));
  EXPECT_FALSE(std::filesystem::exists(root / "dl"));
}

// Setting XDG_DATA_HOME after SetUp changes the next answer, and the folder it names is still not
// created.
TEST_F(LiveFolders, AppDataFolderFromTheIdentifier) {
  EXPECT_EQ(shell::app_data_folder("com.example.app"), (root / ".local/share/com.example.app").string());
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  EXPECT_EQ(shell::app_data_folder("com.example.app"), (root / "data/com.example.app").string());
  EXPECT_FALSE(std::filesystem::exists(root / "data"));
}

}  // namespace
