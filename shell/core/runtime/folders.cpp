/*
 * Works out the paths of the home folder, the application's folders, the user's named folders and
 * the temporary folder. The rules themselves (xdg_folders, macos_folders) take the home folder and
 * an environment lookup as inputs, while standard_folders and app_data_folder read the live
 * environment, fall back to the user database for the home folder, and read user-dirs.dirs. A
 * constant table ties each Folder to its scope name and, for user folders, to the StandardFolders
 * member and the setting that fills it; a static check keeps the table in enum order so a folder
 * indexes its row. xdg_user_dir_from parses one key out of the user-dirs text.
 */
#include "shell/core/runtime/folders.hpp"

#include "shell/base/try.hpp"
#include "shell/core/lifetime/main_queue.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace shell {
namespace {

// An XDG base folder: the variable's value when it is an absolute path (the XDG rules ignore
// empty and relative values), else the default below the home folder.
std::string xdg_base(const EnvLookup& env, std::string_view variable, std::string_view home,
                     std::string_view fallback) {
  // An unset, empty or relative value, such as XDG_CONFIG_HOME=config, falls back to home joined
  // with the default.
  if (auto v = env(variable); v && !v->empty() && v->front() == '/') return *v;
  return join_in_folder(home, fallback);
}

std::optional<std::string> user_database_home() {
  SHELL_MAY_BLOCK();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggestion, and 16384 bytes is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // Only ERANGE grows the buffer (doubling it); any other failure leaves found null and ends the
  // loop.
  while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  // No entry and an empty home path are treated the same.
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<std::string> read_text_file(const std::string& path) {
  SHELL_MAY_BLOCK();
  std::ifstream in(path, std::ios::binary);
  // A file that opens but is empty gives "", not nothing.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied to get a NUL-terminated string, and the variable is read at each call of
    // the lookup, not when it is made.
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  };
}

std::optional<std::string> home_folder_from(const EnvLookup& env,
                                            const std::optional<std::string>& user_database_home) {
  // An empty HOME counts as unset.
  if (auto home = env("HOME"); home && !home->empty()) return home;
  return user_database_home;
}

std::string join_in_folder(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // join_in_folder("/home/a", "x") and join_in_folder("/home/a/", "x") both give "/home/a/x"; an
  // empty folder gives "/x".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string temp_folder_from(const EnvLookup& env) {
  // An empty lookup, the default of macos_folders, is not called.
  if (env)
    if (auto v = env("TMPDIR"); v && !v->empty() && v->front() == '/') return *v;
  return "/tmp";
}

StandardFolders macos_folders(std::string_view home, std::string_view identifier, const EnvLookup& env) {
  // Data, local data and config share this one folder; for home "/Users/a" and identifier "id" it
  // is "/Users/a/Library/Application Support/id".
  const std::string support = join_in_folder(join_in_folder(home, "Library/Application Support"), identifier);
  return StandardFolders{
      .home = std::string(home),
      .app_data = support,
      .app_local_data = support,
      .app_config = support,
      .app_cache = join_in_folder(join_in_folder(home, "Library/Caches"), identifier),
      .app_log = join_in_folder(join_in_folder(home, "Library/Logs"), identifier),
      .download = join_in_folder(home, "Downloads"),
      .desktop = join_in_folder(home, "Desktop"),
      .document = join_in_folder(home, "Documents"),
      .picture = join_in_folder(home, "Pictures"),
      .audio = join_in_folder(home, "Music"),
      .video = join_in_folder(home, "Movies"),
      .temp = temp_folder_from(env),
  };
}

StandardFolders xdg_folders(std::string_view home, std::string_view identifier, const EnvLookup& env,
                            const std::optional<std::string>& user_dirs_text) {
  // Data and local data share this folder, and logs go in its "logs" folder.
  const std::string data = join_in_folder(xdg_base(env, "XDG_DATA_HOME", home, ".local/share"), identifier);
  auto user_dir = [&](std::string_view key) -> std::optional<std::string> {
    // Without the settings text every user folder is absent.
    if (!user_dirs_text) return std::nullopt;
    return xdg_user_dir_from(*user_dirs_text, key, home);
  };
  std::optional<std::string> download = user_dir("XDG_DOWNLOAD_DIR");
  // Only the download folder has a fallback; the other user folders stay absent without an entry.
  if (!download) download = join_in_folder(home, "Downloads");
  return StandardFolders{
      .home = std::string(home),
      .app_data = data,
      .app_local_data = data,
      .app_config = join_in_folder(xdg_base(env, "XDG_CONFIG_HOME", home, ".config"), identifier),
      .app_cache = join_in_folder(xdg_base(env, "XDG_CACHE_HOME", home, ".cache"), identifier),
      .app_log = join_in_folder(data, "logs"),
      .download = std::move(download),
      .desktop = user_dir("XDG_DESKTOP_DIR"),
      .document = user_dir("XDG_DOCUMENTS_DIR"),
      .picture = user_dir("XDG_PICTURES_DIR"),
      .audio = user_dir("XDG_MUSIC_DIR"),
      .video = user_dir("XDG_VIDEOS_DIR"),
      .temp = temp_folder_from(env),
  };
}

namespace {

struct FolderRow {
  Folder folder;
  std::string_view name;
  // A member pointer into StandardFolders, used by folder_path for the user folders.
  std::optional<std::string> StandardFolders::* user_folder;  // null for the folders always present
  std::string_view setting;                                   // what leaves a user folder unset
};

// Rows must stay in the order of Folder, which the static check below enforces at compile time.
constexpr FolderRow folder_rows[] = {
    {Folder::app_config, "appconfig", nullptr, {}},
    {Folder::app_data, "appdata", nullptr, {}},
    {Folder::app_local_data, "applocaldata", nullptr, {}},
    {Folder::app_cache, "appcache", nullptr, {}},
    {Folder::app_log, "applog", nullptr, {}},
    {Folder::home, "home", nullptr, {}},
    {Folder::download, "download", &StandardFolders::download, "XDG_DOWNLOAD_DIR"},
    {Folder::document, "document", &StandardFolders::document, "XDG_DOCUMENTS_DIR"},
    {Folder::desktop, "desktop", &StandardFolders::desktop, "XDG_DESKTOP_DIR"},
    {Folder::picture, "picture", &StandardFolders::picture, "XDG_PICTURES_DIR"},
    {Folder::audio, "audio", &StandardFolders::audio, "XDG_MUSIC_DIR"},
    {Folder::video, "video", &StandardFolders::video, "XDG_VIDEOS_DIR"},
    {Folder::temp, "temp", nullptr, {}},
};

// Built at compile time from the rows, so it follows the table's order.
constexpr auto folder_list = [] {
  std::array<Folder, std::size(folder_rows)> list{};
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = folder_rows[i].folder;
  return list;
}();

constexpr auto folder_name_list = [] {
  std::array<std::string_view, std::size(folder_rows)> list{};
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = folder_rows[i].name;
  return list;
}();

// Rows stand in the order of the enumeration, so that a folder is its row's index.
constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < std::size(folder_rows); ++i)
    if (static_cast<std::size_t>(folder_rows[i].folder) != i) return false;
  return true;
}
static_assert(rows_in_order());

// Indexes directly, so only enumerators within the table may be passed.
const FolderRow& row_of(Folder folder) { return folder_rows[static_cast<std::size_t>(folder)]; }

}  // namespace

std::span<const Folder> all_folders() { return folder_list; }

std::string_view folder_name(Folder folder) { return row_of(folder).name; }

std::span<const std::string_view> folder_names() { return folder_name_list; }

// Exact, case-sensitive match against the scope names.
std::optional<Folder> folder_from_name(std::string_view name) {
  for (const auto& row : folder_rows)
    if (row.name == name) return row.folder;
  return std::nullopt;
}

std::expected<std::string, std::string> folder_path(const StandardFolders& folders, Folder folder) {
  // Every row with a null user_folder must have a case here, since the code after the switch reads
  // through the row's member pointer.
  switch (folder) {
    case Folder::app_config: return folders.app_config;
    case Folder::app_data: return folders.app_data;
    case Folder::app_local_data: return folders.app_local_data;
    case Folder::app_cache: return folders.app_cache;
    case Folder::app_log: return folders.app_log;
    case Folder::home: return folders.home;
    case Folder::temp: return folders.temp;
    default: break;
  }
  const FolderRow& row = row_of(folder);
  if (const auto& path = folders.*row.user_folder) return *path;
  // For an absent download folder this reads "no download folder: the user-dirs settings have no
  // XDG_DOWNLOAD_DIR entry".
  return std::unexpected("no " + std::string(row.name) + " folder: the user-dirs settings have no " +
                         std::string(row.setting) + " entry");
}

std::optional<std::string> xdg_user_dir_from(std::string_view text, std::string_view key,
                                             std::string_view home) {
  std::optional<std::string> result;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;

    auto skip_blanks = [&] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    // Comment lines and other keys fail here; a longer key such as "XDG_DOWNLOAD_DIRX" passes this
    // test but fails the "=" check below.
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    skip_blanks();
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);

    std::string value;
    // "$HOME" counts only when followed by "/", a quote or the end, so "$HOMEX" is skipped at the
    // slash test. With home "/home/a", "$HOME/Downloads" becomes "/home/a" followed by
    // "/Downloads".
    if (line.starts_with("$HOME") && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
      value = home;
      line.remove_prefix(5);
    } else if (!line.starts_with('/')) {
      continue;
    }
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') { closed = true; break; }
      // A backslash keeps the next character as it is, a quote included; a backslash at the very
      // end is kept itself.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    // An entry without its closing quote is ignored.
    if (!closed) continue;
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    // An empty home with a bare "$HOME" leaves nothing here, and the entry is skipped.
    if (value.empty()) continue;
    result = std::move(value);  // the last entry for the key wins, as in a shell
  }
  return result;
}

namespace {

// The user database is asked only when HOME does not say: its lookup may wait for a directory
// service.
std::expected<std::string, std::string> live_home_folder(const EnvLookup& env) {
  auto home = home_folder_from(env, std::nullopt);
  if (!home) home = user_database_home();
  // Fails only when both sources give nothing.
  if (!home) return std::unexpected(std::string("no home folder: HOME is unset and the user database names none"));
  return std::move(*home);
}

}  // namespace

// Always applies the XDG rules. user-dirs.dirs is read from the user's config base, not the
// application's config folder; a missing file gives nothing, so only the download folder falls
// back.
std::expected<StandardFolders, std::string> standard_folders(std::string_view identifier) {
  const EnvLookup env = process_environment();
  auto home = SHELL_TRY(live_home_folder(env));
  const std::string config_base = xdg_base(env, "XDG_CONFIG_HOME", home, ".config");
  return xdg_folders(home, identifier, env, read_text_file(join_in_folder(config_base, "user-dirs.dirs")));
}

std::expected<std::string, std::string> app_data_folder(std::string_view identifier) {
  // The user's folders settings name no folder of the application's: not read.
  const EnvLookup env = process_environment();
  auto home = SHELL_TRY(live_home_folder(env));
  // Passing no settings text skips reading user-dirs.dirs.
  return std::move(xdg_folders(home, identifier, env, std::nullopt).app_data);
}

std::expected<std::string, std::string> resolve_in_download_folder(std::string_view name) {
  // An empty identifier is enough, as only the download folder is used; the settings file is still
  // read for it.
  auto folders = SHELL_TRY(standard_folders(""));
  if (!folders.download) return std::unexpected(std::string("no download folder"));
  // An empty name gives the folder followed by "/".
  return join_in_folder(*folders.download, name);
}

}  // namespace shell
