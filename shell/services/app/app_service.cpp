// The built-in "app" page service: what the application is (name, version, identifier, the
// window shell's version, how it is installed), showing and hiding every window, the theme of
// every window, and the page listeners of the application's own events ("app://<event>").

#include "shell/core/calls/events.hpp"
#include "shell/base/try.hpp"
#include "shell/core/platform/windows.hpp"
#include "shell/records/generated_context.hpp"
#include "shell/services/app/app_service.hpp"
#include "shell/services/app/bundle.hpp"
#include "shell/services/common/images.hpp"

#include <cstdlib>
#include <unistd.h>

namespace shell {
namespace {

enum class Theme { light, dark };
constexpr std::array<std::string_view, 2> theme_names{"light", "dark"};

struct ThemeArgs {
  Nullable<Choice<Theme, choice_names<theme_names>>> theme;  // null: the system's
  static constexpr auto fields() { return std::tuple{field("theme", &ThemeArgs::theme)}; }
};

struct RegisterArgs {
  std::string event;
  std::uint64_t handler = 0;
  static constexpr auto fields() {
    return std::tuple{field("event", &RegisterArgs::event), field("handler", &RegisterArgs::handler)};
  }
};

struct RemoveArgs {
  std::string event;
  std::uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{field("event", &RemoveArgs::event), field("id", &RemoveArgs::id)}; }
};

std::expected<const GeneratedContext*, std::string> context_of(const PageCall& call) {
  if (!call.app || !call.app->context) return std::unexpected("the application has no configuration");
  return call.app->context;
}

CommandResult app_name(PageCall& call, const NoArguments&) {
  auto ctx = SHELL_TRY(context_of(call));
  const auto& c = ctx->config;
  return c.product_name ? *c.product_name : ctx->package.name;
}

CommandResult app_version(PageCall& call, const NoArguments&) {
  auto ctx = SHELL_TRY(context_of(call));
  const auto& c = ctx->config;
  return c.version ? *c.version : ctx->package.version.to_string();
}

CommandResult app_identifier(PageCall& call, const NoArguments&) {
  auto ctx = SHELL_TRY(context_of(call));
  return ctx->config.identifier;
}

CommandResult app_shell_version(PageCall&, const NoArguments&) { return std::string(DOVRIN_SHELL_VERSION); }

CommandResult app_supports_multiple_windows(PageCall&, const NoArguments&) { return true; }

// Reads the package database: on the blocking pool.
CommandResult app_bundle_type(PageCall& call, const NoArguments&) {
  auto ctx = SHELL_TRY(context_of(call));
  char exe[4096];
  const auto n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string executable = n > 0 ? std::string(exe, std::size_t(n)) : std::string();
  const char* appimage = std::getenv("APPIMAGE");
  auto type = bundle::installed_as(appimage ? appimage : "", executable, std::string(ctx->package.package_name),
                                   "/var/lib/dpkg/info");
  if (!type) return nullptr;
  return *type;
}

// The built-in window icon as an image of the calling document, or null when there is none.
CommandResult app_default_window_icon(PageCall& call, const NoArguments&) {
  auto ctx = SHELL_TRY(context_of(call));
  const auto& icon = ctx->default_window_icon;
  if (!icon) return nullptr;
  auto pixels = icon->bytes();
  auto image = rgba_image({pixels.begin(), pixels.end()}, icon->width, icon->height);
  if (!image) return std::unexpected("the default window icon: " + image.error());
  return add_resource(call, std::make_shared<ImageResource>(ImageResource{std::move(*image)}));
}

// Every window, shown or hidden.
CommandResult every_window(const PageCall& call, WindowChange change) {
  for (const auto& w : list_windows(call.app))
    if (auto r = w->change(change); !r)
      return std::unexpected("the window \"" + w->label + "\": " + r.error());
  return nullptr;
}
CommandResult app_hide(PageCall& call, const NoArguments&) { return every_window(call, WindowChange::hide); }
CommandResult app_show(PageCall& call, const NoArguments&) { return every_window(call, WindowChange::show); }

// The theme that each window shows now ("" where it cannot say).
std::vector<std::string> themes_of(const std::vector<WindowRef>& windows) {
  std::vector<std::string> themes;
  for (const auto& w : windows) {
    auto st = w->query_state(false);
    themes.push_back(st ? st->theme : std::string());
  }
  return themes;
}

// As each window's own theme event, the application's is sent only when the theme changed: a
// page that sets the theme already in force hears nothing.
CommandResult app_set_app_theme(PageCall& call, const ThemeArgs& a) {
  const std::optional<std::string> theme = a.theme ? std::optional<std::string>(a.theme->name()) : std::nullopt;
  const auto windows = list_windows(call.app);
  // All before any is set: a window that follows the system's theme may follow the first change.
  const auto before = themes_of(windows);
  for (const auto& w : windows)
    if (auto r = w->set_theme(theme); !r)
      return std::unexpected("the window \"" + w->label + "\": " + r.error());
  const auto after = themes_of(windows);
  if (after == before || after.empty() || after.front().empty()) return nullptr;
  if (call.app && call.app->events)
    (void)call.app->events->emit(EventTarget{}, app_theme_event, nlohmann::json(after.front()).dump());
  return nullptr;
}

CommandResult app_register_listener(PageCall& call, const RegisterArgs& a) {
  if (!call.app || !call.app->events) return std::unexpected("the application has no event broadcaster");
  if (!call.main_frame) return std::unexpected("events can be listened for only in a web view's main frame");
  auto id = SHELL_TRY(call.app->events->listen_page(call.webview_label, call.window_label, "app://" + a.event, a.handler));
  return id;
}

CommandResult app_remove_listener(PageCall& call, const RemoveArgs& a) {
  if (call.app && call.app->events) call.app->events->unlisten_page(call.webview_label, a.id);
  return nullptr;
}

constexpr CommandRow rows[] = {
    command<&app_hide>("app_hide", {.name = "hide"}),
    command<&app_show>("app_show", {.name = "show"}),
    command<&app_bundle_type>("bundle_type", RunsOn::blocking_pool, {.name = "getBundleType"}),
    // An Image of the image service, or null.
    command<&app_default_window_icon>("default_window_icon", {.answer = "image.Image"}),
    command<&app_identifier>("identifier", {.name = "getIdentifier"}),
    command<&app_name>("name", {.name = "getName"}),
    command<&app_register_listener>("register_listener", {.by_hand = true}),
    command<&app_remove_listener>("remove_listener", {.by_hand = true}),
    // "light", "dark", or null for the system's.
    command<&app_set_app_theme>("set_app_theme", {.name = "setTheme"}),
    command<&app_shell_version>("shell_version", {.name = "getShellVersion"}),
    command<&app_supports_multiple_windows>("supports_multiple_windows"),
    command<&app_version>("version", {.name = "getVersion"}),
};

}  // namespace

std::shared_ptr<Service> make_app_service() { return std::make_shared<TableService>("app", rows); }

}  // namespace shell
