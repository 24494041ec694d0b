/*
 * Builds the permission manifests that the permission list is resolved against, from constant name
 * tables. A plain service gets its permissions from shell::add_command_rule_permissions, one call
 * per command, and its only set is a default set whose members keep the table's order. The
 * file-system manifest adds to that: allow permissions that cover more commands, command group
 * permissions, permissions that carry nothing, three folder scope permissions and six sets per
 * folder word, and a deny-default set. make_manifests puts core, the built-in services, fs and the
 * installed services into one map keyed by service name.
 */
#include "context/manifests.hpp"

#include <array>
#include <span>
#include <string>

namespace context {

namespace {

using Names = std::span<const std::string_view>;

// A service whose permissions all follow the command rule and whose only set is its default.
struct PlainService {
  // The manifest's key in the map. Resolver also uses it as the service half of every command key
  // built for this manifest's permissions.
  std::string_view name;
  Names commands;         // byte-wise order
  Names default_members;  // the default set's order, which is not always byte-wise
};

// The core manifest has no commands. Its default set names the default of each of the nine
// built-in core services by a qualified id that carries its own service, so the single list item
// core default reaches them all.
constexpr std::string_view core_defaults[] = {"core:path:default",      "core:event:default", "core:window:default",
                                              "core:webview:default",   "core:app:default",   "core:image:default",
                                              "core:resources:default", "core:menu:default",  "core:tray:default"};

// The table keeps byte-wise order throughout, so shell_version_command, defined outside this file,
// must sort where it sits.
constexpr std::string_view app_commands[] = {"app_hide",
                                             "app_show",
                                             "bundle_type",
                                             "default_window_icon",
                                             "fetch_data_store_identifiers",
                                             "identifier",
                                             "name",
                                             "register_listener",
                                             "remove_data_store",
                                             "remove_listener",
                                             "set_app_theme",
                                             "set_dock_visibility",
                                             shell_version_command,
                                             "supports_multiple_windows",
                                             "version"};
// Members are unqualified, so each one is looked up in this manifest. Each must name a permission
// made from app_commands, or resolution fails with "no such permission or set". The default covers
// 8 of the 15 commands; the permission list names allow-app-hide and others one by one.
constexpr std::string_view app_defaults[] = {"allow-version",         "allow-name",
                                             "allow-shell-version",   "allow-identifier",
                                             "allow-bundle-type",     "allow-register-listener",
                                             "allow-remove-listener", "allow-supports-multiple-windows"};

// Event is a plain service of four commands.
constexpr std::string_view event_commands[] = {"emit", "emit_to", "listen", "unlisten"};
// The event default names one allow permission for each of the four commands.
constexpr std::string_view event_defaults[] = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};

// Image is a plain service of five commands.
constexpr std::string_view image_commands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
// The image default names one allow permission for each of the five commands, in an order that is
// not byte-wise.
constexpr std::string_view image_defaults[] = {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                                               "allow-size"};

// Menu is a plain service of 22 commands in byte-wise order.
constexpr std::string_view menu_commands[] = {"append",
                                              "create_default",
                                              "get",
                                              "insert",
                                              "is_checked",
                                              "is_enabled",
                                              "items",
                                              "new",
                                              "popup",
                                              "prepend",
                                              "remove",
                                              "remove_at",
                                              "set_accelerator",
                                              "set_as_app_menu",
                                              "set_as_help_menu_for_nsapp",
                                              "set_as_window_menu",
                                              "set_as_windows_menu_for_nsapp",
                                              "set_checked",
                                              "set_enabled",
                                              "set_icon",
                                              "set_text",
                                              "text"};
// The menu default has 22 members, one allow permission per command, in an order of its own.
constexpr std::string_view menu_defaults[] = {"allow-new",
                                              "allow-append",
                                              "allow-prepend",
                                              "allow-insert",
                                              "allow-remove",
                                              "allow-remove-at",
                                              "allow-items",
                                              "allow-get",
                                              "allow-popup",
                                              "allow-create-default",
                                              "allow-set-as-app-menu",
                                              "allow-set-as-window-menu",
                                              "allow-text",
                                              "allow-set-text",
                                              "allow-is-enabled",
                                              "allow-set-enabled",
                                              "allow-set-accelerator",
                                              "allow-set-as-windows-menu-for-nsapp",
                                              "allow-set-as-help-menu-for-nsapp",
                                              "allow-is-checked",
                                              "allow-set-checked",
                                              "allow-set-icon"};

// Path is a plain service of eight commands.
constexpr std::string_view path_commands[] = {"basename", "dirname",   "extname", "is_absolute",
                                              "join",     "normalize", "resolve", "resolve_directory"};
// The path default has eight members, one allow permission per command.
constexpr std::string_view path_defaults[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute"};

// The resources service has the single command close.
constexpr std::string_view resources_commands[] = {"close"};
constexpr std::string_view resources_defaults[] = {"allow-close"};

// Tray is a plain service of 12 commands.
constexpr std::string_view tray_commands[] = {"get_by_id",
                                              "new",
                                              "remove_by_id",
                                              "set_icon",
                                              "set_icon_as_template",
                                              "set_icon_with_as_template",
                                              "set_menu",
                                              "set_show_menu_on_left_click",
                                              "set_temp_dir_path",
                                              "set_title",
                                              "set_tooltip",
                                              "set_visible"};
// The tray default has 12 members, one per command. The list items that name tray permissions one
// by one therefore add second grants to keys the default already reached.
constexpr std::string_view tray_defaults[] = {"allow-new",
                                              "allow-get-by-id",
                                              "allow-remove-by-id",
                                              "allow-set-icon",
                                              "allow-set-menu",
                                              "allow-set-tooltip",
                                              "allow-set-title",
                                              "allow-set-visible",
                                              "allow-set-temp-dir-path",
                                              "allow-set-icon-as-template",
                                              "allow-set-icon-with-as-template",
                                              "allow-set-show-menu-on-left-click"};

// Webview is a plain service of 18 commands, most of which the default does not cover.
constexpr std::string_view webview_commands[] = {"clear_all_browsing_data",
                                                 "create_webview",
                                                 "create_webview_window",
                                                 "get_all_webviews",
                                                 "internal_toggle_devtools",
                                                 "print",
                                                 "reparent",
                                                 "set_webview_auto_resize",
                                                 "set_webview_background_color",
                                                 "set_webview_focus",
                                                 "set_webview_position",
                                                 "set_webview_size",
                                                 "set_webview_zoom",
                                                 "webview_close",
                                                 "webview_hide",
                                                 "webview_position",
                                                 "webview_show",
                                                 "webview_size"};
// The webview default allows only four commands. Creating, printing, focus, size and the other
// webview commands the application uses come from list items named one by one.
constexpr std::string_view webview_defaults[] = {"allow-get-all-webviews", "allow-webview-position",
                                                 "allow-webview-size", "allow-internal-toggle-devtools"};

// Window is a plain service, and its command table is by far the longest of the plain services.
constexpr std::string_view window_commands[] = {"activity_name",
                                                "available_monitors",
                                                "center",
                                                "close",
                                                "create",
                                                "current_monitor",
                                                "cursor_position",
                                                "destroy",
                                                "get_all_windows",
                                                "hide",
                                                "inner_position",
                                                "inner_size",
                                                "internal_toggle_maximize",
                                                "is_always_on_top",
                                                "is_closable",
                                                "is_decorated",
                                                "is_enabled",
                                                "is_focused",
                                                "is_fullscreen",
                                                "is_maximizable",
                                                "is_maximized",
                                                "is_minimizable",
                                                "is_minimized",
                                                "is_resizable",
                                                "is_visible",
                                                "maximize",
                                                "minimize",
                                                "monitor_from_point",
                                                "outer_position",
                                                "outer_size",
                                                "primary_monitor",
                                                "request_user_attention",
                                                "scale_factor",
                                                "scene_identifier",
                                                "set_always_on_bottom",
                                                "set_always_on_top",
                                                "set_background_color",
                                                "set_badge_count",
                                                "set_badge_label",
                                                "set_closable",
                                                "set_content_protected",
                                                "set_cursor_grab",
                                                "set_cursor_icon",
                                                "set_cursor_position",
                                                "set_cursor_visible",
                                                "set_decorations",
                                                "set_effects",
                                                "set_enabled",
                                                "set_focus",
                                                "set_focusable",
                                                "set_fullscreen",
                                                "set_icon",
                                                "set_ignore_cursor_events",
                                                "set_max_size",
                                                "set_maximizable",
                                                "set_min_size",
                                                "set_minimizable",
                                                "set_overlay_icon",
                                                "set_position",
                                                "set_progress_bar",
                                                "set_resizable",
                                                "set_shadow",
                                                "set_simple_fullscreen",
                                                "set_size",
                                                "set_size_constraints",
                                                "set_skip_taskbar",
                                                "set_theme",
                                                "set_title",
                                                "set_title_bar_style",
                                                "set_visible_on_all_workspaces",
                                                "show",
                                                "start_dragging",
                                                "start_resize_dragging",
                                                "theme",
                                                "title",
                                                "toggle_maximize",
                                                "unmaximize",
                                                "unminimize"};
// The window default allows queries and internal toggle maximize only. Commands that change a
// window, such as close, hide or set_size, are granted by list items named one by one.
constexpr std::string_view window_defaults[] = {"allow-get-all-windows",    "allow-scale-factor",
                                                "allow-inner-position",     "allow-outer-position",
                                                "allow-inner-size",         "allow-outer-size",
                                                "allow-is-fullscreen",      "allow-is-minimized",
                                                "allow-is-maximized",       "allow-is-focused",
                                                "allow-is-decorated",       "allow-is-resizable",
                                                "allow-is-maximizable",     "allow-is-minimizable",
                                                "allow-is-closable",        "allow-is-visible",
                                                "allow-is-enabled",         "allow-title",
                                                "allow-current-monitor",    "allow-primary-monitor",
                                                "allow-monitor-from-point", "allow-available-monitors",
                                                "allow-cursor-position",    "allow-theme",
                                                "allow-is-always-on-top",   "allow-activity-name",
                                                "allow-scene-identifier",   "allow-internal-toggle-maximize"};

// Dialog is a plain service of five commands.
constexpr std::string_view dialog_commands[] = {"ask", "confirm", "message", "open", "save"};
// The dialog default has one member per command, with save before open.
constexpr std::string_view dialog_defaults[] = {"allow-ask", "allow-confirm", "allow-message", "allow-save",
                                                "allow-open"};

// Http is an installed plain service of five fetch commands.
constexpr std::string_view http_commands[] = {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body",
                                              "fetch_send"};
// The http default has one member per command. It is expanded twice by the permission list, once
// with grant scopes.
constexpr std::string_view http_defaults[] = {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send",
                                              "allow-fetch-read-body", "allow-fetch-cancel-body"};

// Os is an installed plain service of eight commands.
constexpr std::string_view os_commands[] = {"arch",   "exe_extension", "family",   "hostname",
                                            "locale", "os_type",       "platform", "version"};
// hostname is not a member of the os default, so its key is reached only by naming allow-hostname.
constexpr std::string_view os_defaults[] = {"allow-arch",    "allow-exe-extension", "allow-family", "allow-locale",
                                            "allow-os-type", "allow-platform",      "allow-version"};

// Process is an installed plain service of two commands.
constexpr std::string_view process_commands[] = {"exit", "restart"};
// The process default allows both process commands.
constexpr std::string_view process_defaults[] = {"allow-exit", "allow-restart"};

// Store is an installed plain service of 14 commands.
constexpr std::string_view store_commands[] = {"clear",  "delete", "entries", "get",   "get_store", "has", "keys",
                                               "length", "load",   "reload",  "reset", "save",      "set", "values"};
// The store default has 14 members, one per command, in an order of its own.
constexpr std::string_view store_defaults[] = {
    "allow-load",  "allow-get-store", "allow-set",    "allow-get",     "allow-has",    "allow-delete", "allow-clear",
    "allow-reset", "allow-keys",      "allow-values", "allow-entries", "allow-length", "allow-reload", "allow-save"};

// --- the file-system service ---

constexpr std::string_view fs_commands[] = {"copy_file",
                                            "create",
                                            "exists",
                                            "fstat",
                                            "ftruncate",
                                            "lstat",
                                            "mkdir",
                                            "open",
                                            "read",
                                            "read_dir",
                                            "read_file",
                                            "read_text_file",
                                            "read_text_file_lines",
                                            "read_text_file_lines_next",
                                            "remove",
                                            "rename",
                                            "seek",
                                            "size",
                                            "stat",
                                            "truncate",
                                            "unwatch",
                                            "watch",
                                            "write",
                                            "write_file",
                                            "write_text_file"};
// Unlike the plain defaults, these members are not command rule permissions. Two are command
// groups added below as permissions, and deny-default is the set added at the end of fs_manifest.
constexpr std::string_view fs_defaults[] = {"create-app-specific-dirs", "read-app-specific-dirs-recursive",
                                            "deny-default"};

// "allow-" permissions that allow more than their own command.
struct WiderAllow {
  std::string_view command;
  Names allowed;
};
constexpr std::string_view read_lines_allowed[] = {"read_text_file_lines", "read_text_file_lines_next"};
constexpr std::string_view write_file_allowed[] = {"write_file", "open", "write"};
// Each entry replaces, rather than extends, the commands_allowed list of the rule-made allow
// permission for its command. After this, the write_file allow permission also allows open and
// write.
constexpr WiderAllow fs_wider_allows[] = {{"read_text_file_lines", read_lines_allowed},
                                          {"write_file", write_file_allowed}};

// A permission with no scope whose commands_allowed is exactly the listed names.
struct CommandGroup {
  std::string_view identifier;
  Names allowed;
};
// read_all is read_files plus read_dir, watch and unwatch. It does not include size, which only
// read_meta allows.
constexpr std::string_view read_all[] = {"read_dir",
                                         "read_file",
                                         "read",
                                         "open",
                                         "read_text_file",
                                         "read_text_file_lines",
                                         "read_text_file_lines_next",
                                         "seek",
                                         "stat",
                                         "lstat",
                                         "fstat",
                                         "exists",
                                         "watch",
                                         "unwatch"};
// Directory reading together with the stat family and exists.
constexpr std::string_view read_dirs[] = {"read_dir", "stat", "lstat", "fstat", "exists"};
constexpr std::string_view read_files[] = {
    "read_file", "read",  "open",  "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "seek",
    "stat",      "lstat", "fstat", "exists"};
// read_meta is read_dirs plus size.
constexpr std::string_view read_meta[] = {"read_dir", "stat", "lstat", "fstat", "exists", "size"};
// write_all is write_files plus mkdir.
constexpr std::string_view write_all[] = {"mkdir",    "create",    "copy_file", "remove",     "rename",
                                          "truncate", "ftruncate", "write",     "write_file", "write_text_file"};
constexpr std::string_view write_files[] = {"create",    "copy_file", "remove",     "rename",         "truncate",
                                            "ftruncate", "write",     "write_file", "write_text_file"};
constexpr std::string_view create_app_dirs[] = {"mkdir", "scope-app-index"};
constexpr std::string_view read_app_dirs[] = {
    "read_dir", "read_file",          "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
    "exists",   "scope-app-recursive"};
// Each group becomes a permission under its identifier, with no scope values.
constexpr CommandGroup fs_command_groups[] = {{"read-all", read_all},
                                              {"read-dirs", read_dirs},
                                              {"read-files", read_files},
                                              {"read-meta", read_meta},
                                              {"write-all", write_all},
                                              {"write-files", write_files},
                                              {"create-app-specific-dirs", create_app_dirs},
                                              {"read-app-specific-dirs-recursive", read_app_dirs}};

// These have an identifier only: no commands and no scope. Reaching one adds nothing to the plan,
// and both members of deny-default are of this kind.
constexpr std::string_view fs_empty_permissions[] = {"scope", "deny-webview-data-linux", "deny-webview-data-windows"};

// A folder word of the file-system service. "app" names the five application folders in the
// order configuration, data, local data, cache, log; every other word names the one variable
// "$" followed by the word in capitals.
constexpr std::string_view app_folders[] = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
// There are 25 words. Each yields three scope permissions and six sets, so fs gains 75 scope
// permissions and 150 sets.
constexpr std::string_view folder_words[] = {
    "app",     "appcache", "appconfig", "appdata",  "applocaldata", "applog",   "audio", "cache",     "config",
    "data",    "desktop",  "document",  "download", "exe",          "font",     "home",  "localdata", "log",
    "picture", "public",   "resource",  "runtime",  "temp",         "template", "video"};

// Upper-cases by shifting each byte by the distance from 'a' to 'A', which holds only for
// lowercase ASCII letters; every folder word is such. For example, "appcache" becomes "$APPCACHE",
// while "app" alone expands to five variables.
std::vector<std::string> folder_variables(std::string_view word) {
  if (word == "app") return {std::begin(app_folders), std::end(app_folders)};
  std::string variable = "$";
  for (char c : word) variable += static_cast<char>(c - 'a' + 'A');
  return {std::move(variable)};
}

// The three folder scope permissions of a word: "scope-w" (v, v/*), "scope-w-index" (v) and
// "scope-w-recursive" (v, v/**), one variable after another.
struct FolderScopeKind {
  std::string_view suffix;
  std::string_view path_suffix;  // empty: the variable alone
};
constexpr FolderScopeKind folder_scope_kinds[] = {{"", "/*"}, {"-index", ""}, {"-recursive", "/**"}};

// The six sets of a word: "allow-w" + suffix, joining a command group with a folder scope.
struct FolderSetKind {
  std::string_view suffix;
  std::string_view group;
  std::string_view scope_suffix;
};
// Each set pairs a command group with one scope permission of the same word. For example,
// "allow-home-read" has the members read-all and scope-home, and "allow-home-meta" has read-meta
// and scope-home-index. Both members are unqualified, so they resolve in fs.
constexpr FolderSetKind folder_set_kinds[] = {
    {"-meta", "read-meta", "-index"}, {"-meta-recursive", "read-meta", "-recursive"},
    {"-read", "read-all", ""},        {"-read-recursive", "read-all", "-recursive"},
    {"-write", "write-all", ""},      {"-write-recursive", "write-all", "-recursive"}};

// Reserves the exact total length, so the appends never reallocate.
std::string joined(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

// Copies each view into an owned string, keeping the order.
std::vector<std::string> texts(Names names) { return {names.begin(), names.end()}; }

// Set named "default" with empty text; members keep the order given.
shell::PermissionSet default_set(Names members) {
  return shell::PermissionSet{.identifier = "default", .text = {}, .members = texts(members)};
}

// The key is copied out first because the identifier moves away with the permission.
void insert_permission(shell::PermissionMap& map, shell::Permission permission) {
  std::string key = permission.identifier;
  map.emplace(std::move(key), std::move(permission));
}

// With no commands, as for core, the manifest holds nothing but its default set.
shell::PermissionManifest plain_manifest(Names commands, Names default_members) {
  shell::PermissionManifest manifest{.default_set = default_set(default_members)};
  for (std::string_view command : commands) shell::add_command_rule_permissions(manifest.permissions, command);
  return manifest;
}

// The steps run in order. The rule permissions must exist before the wider allows overwrite them,
// and the folder sets name the groups and scope permissions added alongside them.
shell::PermissionManifest fs_manifest() {
  shell::PermissionManifest manifest{.default_set = default_set(fs_defaults)};
  auto& permissions = manifest.permissions;
  for (std::string_view command : fs_commands) shell::add_command_rule_permissions(permissions, command);
  for (const WiderAllow& wider : fs_wider_allows)
    permissions.at(shell::command_permission_id("allow-", wider.command)).commands_allowed = texts(wider.allowed);
  for (const CommandGroup& group : fs_command_groups)
    insert_permission(permissions,
                      {.identifier = std::string(group.identifier), .commands_allowed = texts(group.allowed)});
  for (std::string_view id : fs_empty_permissions) insert_permission(permissions, {.identifier = std::string(id)});

  for (std::string_view word : folder_words) {
    // Computed once per word and reused for all three scope kinds.
    const std::vector<std::string> variables = folder_variables(word);
    for (const FolderScopeKind& kind : folder_scope_kinds) {
      shell::ScopeList values;
      for (const std::string& variable : variables) {
        values.push_back(shell::ScopeValue::single_entry("path", variable));
        // Every kind starts with the bare variable. The index kind, with its empty suffix, adds
        // nothing else.
        if (!kind.path_suffix.empty())
          values.push_back(shell::ScopeValue::single_entry("path", joined(variable, kind.path_suffix)));
      }
      insert_permission(permissions,
                        {.identifier = joined("scope-", word, kind.suffix), .scope_allow = std::move(values)});
    }
    for (const FolderSetKind& kind : folder_set_kinds) {
      std::string id = joined("allow-", word, kind.suffix);
      // The key is copied before id moves into the set, as in insert_permission.
      std::string key = id;
      manifest.sets.emplace(
          std::move(key),
          shell::PermissionSet{.identifier = std::move(id),
                               .members = {std::string(kind.group), joined("scope-", word, kind.scope_suffix)}});
    }
  }
  // Groups the two empty webview-data permissions. Expanding it therefore reaches them but adds no
  // grant and no scope.
  manifest.sets.emplace("deny-default",
                        shell::PermissionSet{.identifier = "deny-default",
                                             .members = {"deny-webview-data-linux", "deny-webview-data-windows"}});
  return manifest;
}

// Ten built-in services, each built by plain_manifest from its tables.
constexpr PlainService builtin_services[] = {
    {"core:app", app_commands, app_defaults},          {"core:event", event_commands, event_defaults},
    {"core:image", image_commands, image_defaults},    {"core:menu", menu_commands, menu_defaults},
    {"core:path", path_commands, path_defaults},       {"core:resources", resources_commands, resources_defaults},
    {"core:tray", tray_commands, tray_defaults},       {"core:webview", webview_commands, webview_defaults},
    {"core:window", window_commands, window_defaults}, {"dialog", dialog_commands, dialog_defaults}};
// Four installed services, built the same way as the built-in ones.
constexpr PlainService installed_services[] = {{"http", http_commands, http_defaults},
                                               {"os", os_commands, os_defaults},
                                               {"process", process_commands, process_defaults},
                                               {"store", store_commands, store_defaults}};

}  // namespace

// Yields 16 manifests: core, the ten built-in services, fs and the four installed services, each
// under a distinct name.
shell::Manifests make_manifests() {
  shell::Manifests manifests;
  // Core gets no commands, only the default set that reaches the other core services' defaults.
  manifests.emplace("core", plain_manifest({}, core_defaults));
  for (const PlainService& s : builtin_services)
    manifests.emplace(std::string(s.name), plain_manifest(s.commands, s.default_members));
  manifests.emplace("fs", fs_manifest());
  for (const PlainService& s : installed_services)
    manifests.emplace(std::string(s.name), plain_manifest(s.commands, s.default_members));
  return manifests;
}

}  // namespace context
