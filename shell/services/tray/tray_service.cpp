// The built-in "tray" page service: icons in the desktop's panel, each with a tooltip, a title and
// a menu that the page built with the menu service. An icon stays until the page removes it, also
// when its page navigates: what the user does with it then reaches whichever document its web
// view shows, as the choices of a menu bar do. Main thread (the icons are MainThreadOnly), but for
// the look-up of a folder.

#include "shell/base/try.hpp"
#include "shell/base/url.hpp"
#include "shell/core/bytes/json_text.hpp"
#include "shell/core/calls/events.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/lifetime/task_runner.hpp"
#include "shell/core/platform/menu_events.hpp"
#include "shell/core/platform/tray.hpp"
#include "shell/services/common/images.hpp"
#include "shell/services/tray/tray_bounds.hpp"
#include "shell/services/common/scoped_path.hpp"
#include "shell/services/tray/tray_service.hpp"

#include <sys/stat.h>
#include <fcntl.h>

#include <cerrno>
#include <map>

namespace shell {
// Named, not anonymous: the tasks' coroutine frames are types of the framework's headers, and
// g++ warns when such a type holds one of this file's types without linkage.
namespace tray_service {

// What the user did with an icon; the payload names the icon by its id.
constexpr std::string_view tray_event = "tray://event";

struct TrayEntry {
  static constexpr std::string_view resource_kind = "tray";
  // The page-side class whose objects stand for it.
  static constexpr std::string_view page_classes[] = {"TrayIcon"};
  TrayLook look;
  std::shared_ptr<TrayIcon> icon;  // null until the panel has it
  std::string webview;             // where its events go
  std::string origin;              // of the page that made it: only pages of that origin reach it
  ResourceId rid = 0;
  bool removed = false;
};

using Tray = Resource<TrayEntry>;
using Menu = Resource<MenuNode>;

// Ids, tooltips and titles are bounded and hold no NUL: the panel would show a text cut short at one.
using TrayId = ShownText<max_tray_id_bytes>;
using Tooltip = ShownText<max_tray_tooltip_bytes>;
using Title = ShownText<max_tray_title_bytes>;

struct NewArgs {
  std::optional<TrayId> id;
  std::optional<Tooltip> tooltip;
  std::optional<Title> title;
  std::optional<ImageArgument> icon;
  std::optional<Menu> menu;
  std::optional<bool> menu_on_left_click;
  static constexpr auto fields() {
    return std::tuple{field("id", &NewArgs::id),       field("icon", &NewArgs::icon),
                      field("menu", &NewArgs::menu),   field("tooltip", &NewArgs::tooltip),
                      field("title", &NewArgs::title), field("menuOnLeftClick", &NewArgs::menu_on_left_click)};
  }
};

struct IdArgs {
  TrayId id;
  static constexpr auto fields() { return std::tuple{field("id", &IdArgs::id)}; }
};

// The icon; null takes it away.
struct IconArgs {
  Tray rid;
  Nullable<ImageArgument> icon;
  static constexpr auto fields() { return std::tuple{field("rid", &IconArgs::rid), field("icon", &IconArgs::icon)}; }
};

struct IconTemplateArgs {
  Tray rid;
  Nullable<ImageArgument> icon;
  Nullable<bool> as_template;
  static constexpr auto fields() {
    return std::tuple{field("rid", &IconTemplateArgs::rid), field("icon", &IconTemplateArgs::icon),
                      field("asTemplate", &IconTemplateArgs::as_template)};
  }
};

struct MenuArgs {
  Tray rid;
  std::optional<Menu> menu;
  static constexpr auto fields() { return std::tuple{field("rid", &MenuArgs::rid), field("menu", &MenuArgs::menu)}; }
};

// A text member; null clears it.
template <const char* Key, class Text>
struct TextArgs {
  Tray rid;
  Nullable<Text> value;
  static constexpr auto fields() { return std::tuple{field("rid", &TextArgs::rid), field(Key, &TextArgs::value)}; }
};
constexpr char tooltip_key[] = "tooltip";
constexpr char title_key[] = "title";

template <const char* Key>
struct FlagArgs {
  Tray rid;
  bool value = false;
  static constexpr auto fields() { return std::tuple{field("rid", &FlagArgs::rid), field(Key, &FlagArgs::value)}; }
};
constexpr char visible_key[] = "visible";
constexpr char template_key[] = "asTemplate";
constexpr char on_left_key[] = "onLeft";

// A path as the file-system service takes it, with the reach of a file written there: the icon
// files go into the folder.
struct TempDirPath {
  fs::ScopedPath path;
  static constexpr bool takes_base_folder = true;
  static std::expected<TempDirPath, std::string> from_argument(const nlohmann::json& v, const PageCall& call) {
    auto path = fs::ScopedPath::from_argument(v, call, "write_file");
    if (!path) return std::unexpected(std::move(path.error()));
    return TempDirPath{std::move(*path)};
  }
};

struct TempDirArgs {
  Tray rid;
  Nullable<TempDirPath> path;  // null: none
  static constexpr auto fields() { return std::tuple{field("rid", &TempDirArgs::rid), field("path", &TempDirArgs::path)}; }
};

// The origin of the calling page. Pages without one of their own (file:, and the application's
// app:// and asset:// pages) are known by their scheme and host, so that the next such page finds
// the icon as the next page of an origin does.
std::string origin_of(const PageCall& call) {
  auto url = parse_url(call.page_address);
  if (!url) return call.page_address;
  std::string origin = url->origin();
  return origin != "null" ? origin : url->scheme + "://" + url->host.value_or("");
}

std::expected<MenuNodeRef, std::string> menu_of(const std::optional<Menu>& menu) {
  if (!menu) return nullptr;
  if (!menu->object->holds_items()) return std::unexpected("the " + menu_node_name(**menu) + " holds no items");
  return menu->object;
}

nlohmann::json handed(const App& app, const DocumentKey& document, const std::shared_ptr<TrayEntry>& tray) {
  app.resources->share(document, tray->rid, tray);
  return {{"rid", tray->rid}, {"id", tray->look.id}};
}

std::string action_payload(const TrayEntry& tray, const TrayAction& action) {
  nlohmann::json payload = {{"id", tray.look.id}};
  if (action.kind == TrayAction::Kind::scroll) {
    payload["type"] = "Scroll";
    payload["delta"] = action.delta;
    payload["orientation"] = action.orientation;
    return payload.dump();
  }
  payload["type"] = "Click";
  payload["button"] = action.kind == TrayAction::Kind::activate             ? "Left"
                      : action.kind == TrayAction::Kind::secondary_activate ? "Middle"
                                                                            : "Right";
  payload["buttonState"] = "Up";
  payload["position"] = {{"x", action.x}, {"y", action.y}};
  return payload.dump();
}

class TrayService final : public Service {
 public:
  TrayService() : Service("tray") {}
  std::span<const CommandRow> commands() const override;

  // A menu that changed may be an icon's: each icon that shows a part of its tree shows its menu
  // anew (the panel hears of it only when it differs).
  std::expected<void, std::string> initialise(const AppHandle& app) override {
    if (!app) return {};
    std::weak_ptr<TrayService> weak = std::static_pointer_cast<TrayService>(shared_from_this());
    menu_events(*app)->watch_changes([weak](const MenuNode& root) {
      if (auto self = weak.lock())
        for (const auto& [id, tray] : *self->trays_)
          if (tray->icon && tray->look.menu && &menu_root(*tray->look.menu) == &root) tray->icon->update(tray->look);
    });
    return {};
  }

  void add(PageCall& call, const NewArgs& a, PendingAnswer answer) {
    if (!call.app->trays) return answer(std::unexpected("this system shows no tray icons"));
    // Counted with those that the panel has yet to take.
    if (trays_->size() >= max_tray_icons)
      return answer(std::unexpected("the application has " + std::to_string(max_tray_icons) +
                                       " tray icons already, as many as it may have"));
    auto menu = menu_of(a.menu);
    if (!menu) return answer(std::unexpected(menu.error()));
    auto tray = std::make_shared<TrayEntry>();
    tray->rid = call.app->resources->new_id();
    tray->look.id = a.id ? a.id->value : std::to_string(tray->rid);
    if (trays_->contains(tray->look.id))
      return answer(std::unexpected("a tray icon with the id \"" + tray->look.id + "\" exists already"));
    if (a.icon) tray->look.icon = a.icon->image;
    tray->look.menu = *menu;
    tray->look.tooltip = a.tooltip ? a.tooltip->value : "";
    tray->look.title = a.title ? a.title->value : "";
    tray->look.menu_on_left_click = a.menu_on_left_click.value_or(true);
    tray->webview = call.webview_label;
    tray->origin = origin_of(call);
    (*trays_)[tray->look.id] = tray;  // the id is taken while the panel answers

    std::weak_ptr<App> app = call.app;
    std::weak_ptr<TrayEntry> weak = tray;
    auto self = std::static_pointer_cast<TrayService>(shared_from_this());
    auto pending = std::make_shared<PendingAnswer>(std::move(answer));
    call.app->trays->add(
        tray->look, [app, weak](const TrayAction& action) { acted(app.lock(), weak.lock(), action); },
        [self, tray, pending, app = call.app, document = document_of(call)](std::expected<std::shared_ptr<TrayIcon>, std::string> shown) {
          if (!shown) {
            if (auto found = self->trays_->find(tray->look.id); found != self->trays_->end() && found->second == tray)
              self->trays_->erase(found);
            return (*pending)(std::unexpected(shown.error()));
          }
          tray->icon = *shown;
          if (tray->removed) {  // removed while the panel answered
            tray->icon->remove();
            return (*pending)(std::unexpected("the tray icon \"" + tray->look.id + "\" was removed"));
          }
          tray->icon->update(tray->look);  // what changed meanwhile
          (*pending)(handed(*app, document, tray));
        });
  }

  CommandResult get_by_id(PageCall& call, const IdArgs& a) {
    // Another origin's icon is not there for this page.
    auto found = trays_->find(a.id.value);
    if (found == trays_->end() || !found->second->icon || found->second->origin != origin_of(call)) return nullptr;
    return handed(*call.app, document_of(call), found->second);
  }

  CommandResult remove_by_id(PageCall& call, const IdArgs& a) {
    auto found = trays_->find(a.id.value);
    if (found == trays_->end()) return std::unexpected("no tray icon has the id \"" + a.id.value + "\"");
    if (found->second->origin != origin_of(call))
      return std::unexpected("the tray icon \"" + a.id.value + "\" belongs to a page of another origin");
    auto tray = found->second;
    trays_->erase(found);
    tray->removed = true;
    if (tray->icon) tray->icon->remove();
    (void)call.app->resources->close(document_of(call), tray->rid);
    return nullptr;
  }

 private:
  static void acted(const AppHandle& app, const std::shared_ptr<TrayEntry>& tray, const TrayAction& action) {
    if (!app || !tray || tray->removed) return;
    if (action.kind != TrayAction::Kind::menu_item) {
      if (app->events)
        (void)app->events->emit(EventTarget{EventTarget::Kind::label, tray->webview}, tray_event,
                                action_payload(*tray, action));
      return;
    }
    // Chosen as in every other menu; it reaches whichever document the icon's web view shows.
    if (action.item) menu_events(*app)->chosen({action.item, tray->webview});
  }

  MainThreadOnly<std::map<std::string, std::shared_ptr<TrayEntry>>> trays_;
};

// Every command on an icon: refused once it was removed; the change shown at once.
template <class F>
CommandResult change(const Tray& tray, F&& apply) {
  if (tray->removed) return std::unexpected("the tray icon \"" + tray->look.id + "\" was removed");
  SHELL_TRY(apply(tray->look));
  if (tray->icon) tray->icon->update(tray->look);
  return nullptr;
}

using Done = std::expected<void, std::string>;

void tray_new(TrayService& self, PageCall& call, const NewArgs& a, PendingAnswer answer) {
  self.add(call, a, std::move(answer));
}
CommandResult tray_get_by_id(TrayService& self, PageCall& call, const IdArgs& a) { return self.get_by_id(call, a); }
CommandResult tray_remove_by_id(TrayService& self, PageCall& call, const IdArgs& a) {
  return self.remove_by_id(call, a);
}

CommandResult tray_set_icon(PageCall&, const IconArgs& a) {
  return change(a.rid, [&](TrayLook& look) -> Done {
    look.icon = a.icon ? a.icon->image : nullptr;
    return {};
  });
}

CommandResult tray_set_menu(PageCall&, const MenuArgs& a) {
  return change(a.rid, [&](TrayLook& look) -> Done {
    auto menu = SHELL_TRY(menu_of(a.menu));
    look.menu = menu;
    return {};
  });
}

CommandResult tray_set_tooltip(PageCall&, const TextArgs<tooltip_key, Tooltip>& a) {
  return change(a.rid, [&](TrayLook& look) -> Done {
    look.tooltip = a.value ? a.value->value : "";
    return {};
  });
}

CommandResult tray_set_title(PageCall&, const TextArgs<title_key, Title>& a) {
  return change(a.rid, [&](TrayLook& look) -> Done {
    look.title = a.value ? a.value->value : "";
    return {};
  });
}

CommandResult tray_set_visible(PageCall&, const FlagArgs<visible_key>& a) {
  return change(a.rid, [&](TrayLook& look) -> Done {
    look.visible = a.value;
    return {};
  });
}

CommandResult tray_set_show_menu_on_left_click(PageCall&, const FlagArgs<on_left_key>& a) {
  return change(a.rid, [&](TrayLook& look) -> Done {
    look.menu_on_left_click = a.value;
    return {};
  });
}

// Template images are macOS's monochrome icons that follow the menu bar's colours; other panels
// show the icon as it is: the flag changes nothing, the icon is set as given.
CommandResult tray_set_icon_as_template(PageCall&, const FlagArgs<template_key>& a) {
  return change(a.rid, [](TrayLook&) -> Done { return {}; });
}
CommandResult tray_set_icon_with_as_template(PageCall&, const IconTemplateArgs& a) {
  return change(a.rid, [&](TrayLook& look) -> Done {
    look.icon = a.icon ? a.icon->image : nullptr;
    return {};
  });
}

// The folder, checked against the file-system scope as written and where it really leads, as a
// file written there would be; empty for none.
std::expected<std::string, std::string> temp_folder(const TempDirArgs& a) {
  if (!a.path) return std::string();
  auto scope = a.path->path.scope(fs::Access::write);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto target = SHELL_TRY(a.path->path.target(*scope, fs::Follow::yes));
  struct stat st {};
  if (::fstatat(target.folder.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(fs::failure(target.path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fs::quoted_path(target.path) + " is no folder");
  return target.real;
}

// The folder is looked up on the blocking pool (the scope reads the standard folders, and the
// folder is asked for); the icon changes on the main thread.
asio::awaitable<CommandResult> tray_set_temp_dir_path(PageCall&, const TempDirArgs& a) {
  auto looking = run_blocking([&] { return temp_folder(a); });
  auto folder = co_await std::move(looking);
  if (!folder) co_return std::unexpected(folder.error());
  auto changing = call_on_main_async([tray = a.rid, folder = std::move(*folder)] {
    return change(tray, [&](TrayLook& look) -> Done {
      look.temp_dir = folder;
      return {};
    });
  });
  auto changed = co_await std::move(changing);
  if (!changed) co_return std::unexpected("the application is ending");
  co_return std::move(*changed);
}

constexpr CommandRow rows[] = {
    // The page script writes these: they take menus and actions, and make TrayIcon objects. The
    // setters answer nothing: their promises resolve with undefined.
    command<&tray_get_by_id>("get_by_id", {.by_hand = true}),
    command<&tray_new>("new", {.by_hand = true}),
    command<&tray_remove_by_id>("remove_by_id", {.by_hand = true}),
    command<&tray_set_icon>("set_icon", {.answer = "nothing"}),
    // macOS template images; no effect on other systems.
    command<&tray_set_icon_as_template>("set_icon_as_template", {.answer = "nothing"}),
    command<&tray_set_icon_with_as_template>("set_icon_with_as_template", {.answer = "nothing"}),
    command<&tray_set_menu>("set_menu", {.by_hand = true}),
    command<&tray_set_show_menu_on_left_click>("set_show_menu_on_left_click", {.answer = "nothing"}),
    // A folder within the file-system scope, where icon files for the panel are written.
    command<&tray_set_temp_dir_path>("set_temp_dir_path", RunsOn::io_thread, {.answer = "nothing"}),
    command<&tray_set_title>("set_title", {.answer = "nothing"}),
    command<&tray_set_tooltip>("set_tooltip", {.answer = "nothing"}),
    command<&tray_set_visible>("set_visible", {.answer = "nothing"}),
};

std::span<const CommandRow> TrayService::commands() const { return rows; }

}  // namespace tray_service

std::shared_ptr<Service> make_tray_service() { return std::make_shared<tray_service::TrayService>(); }

}  // namespace shell
