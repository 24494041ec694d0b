#pragma once
// Standard folder lookup: the user's home, the application's data, config, cache and log
// folders (named by the application identifier), the user's download, document, desktop,
// picture, audio and video folders, and the temporary folder.
//
// The rules of each platform are pure functions of the environment and the home folder, so
// both can be checked anywhere; the functions without a platform in their name apply this
// machine's rules to the live environment, read at each call (nothing is cached).

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct StandardFolders {
  std::string home;
  std::string app_data;
  std::string app_local_data;
  std::string app_config;
  std::string app_cache;
  std::string app_log;
  // Absent when the rules give none.
  std::optional<std::string> download;
  std::optional<std::string> desktop;
  std::optional<std::string> document;
  std::optional<std::string> picture;
  std::optional<std::string> audio;
  std::optional<std::string> video;
  std::string temp = "/tmp";
};

// The folders that a page can name, by the folder words of the file-system scopes: "appconfig",
// "appdata", "applocaldata", "appcache", "applog" (the application's own, in this order),
// "home", "download", "document", "desktop", "picture", "audio", "video", "temp".
enum class Folder {
  app_config, app_data, app_local_data, app_cache, app_log,
  home, download, document, desktop, picture, audio, video, temp,
};
std::span<const Folder> all_folders();
std::string_view folder_name(Folder folder);
// The names of the folders, in the order of Folder.
std::span<const std::string_view> folder_names();
std::optional<Folder> folder_from_name(std::string_view name);
// The folder's path, or a failure that names the folder when the rules give it none.
std::expected<std::string, std::string> folder_path(const StandardFolders& folders, Folder folder);

// Reads an environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's environment.
EnvLookup process_environment();

// "HOME" when it is set and not empty, else the home folder the user database gives; nothing
// when neither does.
std::optional<std::string> home_folder_from(const EnvLookup& env,
                                            const std::optional<std::string>& user_database_home);

// "TMPDIR" when it holds an absolute path, else "/tmp". An empty lookup reads nothing.
std::string temp_folder_from(const EnvLookup& env);

// macOS: Application Support, Caches, Logs below ~/Library; Downloads, Desktop, Documents,
// Pictures, Music and Movies in the home folder.
StandardFolders macos_folders(std::string_view home, std::string_view identifier, const EnvLookup& env = {});

// Linux, by the XDG base-directory rules: $XDG_DATA_HOME, $XDG_CONFIG_HOME and $XDG_CACHE_HOME
// when they hold an absolute path, else ~/.local/share, ~/.config and ~/.cache; logs in the
// data folder's "logs". Downloads: XDG_DOWNLOAD_DIR of `user_dirs_text` (the text of
// user-dirs.dirs, when there is one), else ~/Downloads. Desktop, documents, pictures, music and
// videos: their XDG_*_DIR entries only; without one the folder is absent.
StandardFolders xdg_folders(std::string_view home, std::string_view identifier, const EnvLookup& env,
                            const std::optional<std::string>& user_dirs_text);

// The entry `key` (such as XDG_DOWNLOAD_DIR) of a user-dirs.dirs text ("$HOME/..." or an
// absolute path, in double quotes, backslash escapes honoured); nothing when it has none or its
// value is neither.
std::optional<std::string> xdg_user_dir_from(std::string_view user_dirs_text, std::string_view key,
                                             std::string_view home);

// `folder` and `name` with one "/" between them, unless `folder` already ends in "/".
std::string join_in_folder(std::string_view folder, std::string_view name);

// This machine's rules on the live environment. Fails only when no home folder can be found.
std::expected<StandardFolders, std::string> standard_folders(std::string_view identifier);

// The application data folder alone: reads the environment, and the user database only when
// HOME is unset or empty; no file.
std::expected<std::string, std::string> app_data_folder(std::string_view identifier);

// The user's download folder joined with `name` ("/" between them unless the folder ends in
// one; the empty name gives the folder followed by "/"). Only computes: nothing is created
// or tested. Fails when there is no download folder.
std::expected<std::string, std::string> resolve_in_download_folder(std::string_view name);

}  // namespace shell
