// The built-in "menu" page service: menus, submenus and items that pages make and change, shown
// as the menu bar of every window or of one, or as a context menu; a chosen item is an event to
// its page. All of it runs on the main thread, where the widgets that show the menus live.

#include "shell/base/try.hpp"
#include "shell/core/bytes/json_text.hpp"
#include "shell/core/calls/events.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/platform/menu_events.hpp"
#include "shell/core/platform/menu_tree.hpp"
#include "shell/core/platform/windows.hpp"
#include "shell/services/common/images.hpp"
#include "shell/services/common/named_window.hpp"
#include "shell/services/menu/menu_service.hpp"

#include <algorithm>
#include <atomic>
#include <map>

namespace shell {
namespace {

using Item = Resource<MenuNode>;

// The event of a chosen item, to the page that made its menu.
constexpr std::string_view chosen_event = "menu://click";

// The menus and items (of every kind) still alive that one page has made.
constexpr std::size_t max_page_menu_nodes = 10000;
// The bytes of an item's id, which the item keeps and its events carry.
constexpr std::size_t max_menu_id_bytes = 256;

using ItemText = ShownText<max_menu_text_bytes>;

// The page's name for an item.
struct ItemId {
  std::string value;
  static std::expected<ItemId, std::string> from_argument(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type_reason(v, "a string"));
    const auto& id = v.get_ref<const std::string&>();
    if (id.size() > max_menu_id_bytes)
      return std::unexpected("the id is " + std::to_string(id.size()) + " bytes long, longer than the bound of " +
                             std::to_string(max_menu_id_bytes) + " bytes");
    return ItemId{id};
  }
};

struct NewArgs {
  Choice<MenuKind, &menu_kind_names> kind;
  std::optional<ItemId> id;
  std::optional<ItemText> text;
  std::optional<std::string> accelerator;
  std::optional<Choice<PredefinedItem, &predefined_item_names>> item;
  std::optional<bool> enabled, checked;
  std::optional<ImageArgument> icon;
  std::optional<std::vector<Item>> items;
  static constexpr auto fields() {
    return std::tuple{field("kind", &NewArgs::kind),         field("id", &NewArgs::id),
                      field("text", &NewArgs::text),         field("enabled", &NewArgs::enabled),
                      field("checked", &NewArgs::checked),   field("accelerator", &NewArgs::accelerator),
                      field("icon", &NewArgs::icon),         field("item", &NewArgs::item),
                      field("items", &NewArgs::items)};
  }
};

struct RidArgs {
  Item rid;
  static constexpr auto fields() { return std::tuple{field("rid", &RidArgs::rid)}; }
};

struct ItemsArgs {
  Item rid;
  std::vector<Item> items;
  std::optional<std::uint32_t> position;
  static constexpr auto fields() {
    return std::tuple{field("rid", &ItemsArgs::rid), field("items", &ItemsArgs::items),
                      field("position", &ItemsArgs::position)};
  }
};

struct RemoveArgs {
  Item rid, item;
  static constexpr auto fields() { return std::tuple{field("rid", &RemoveArgs::rid), field("item", &RemoveArgs::item)}; }
};

struct PositionArgs {
  Item rid;
  std::uint32_t position = 0;
  static constexpr auto fields() {
    return std::tuple{field("rid", &PositionArgs::rid), field("position", &PositionArgs::position)};
  }
};

struct IdArgs {
  Item rid;
  std::string id;
  static constexpr auto fields() { return std::tuple{field("rid", &IdArgs::rid), field("id", &IdArgs::id)}; }
};

struct TextArgs {
  Item rid;
  ItemText text;
  static constexpr auto fields() { return std::tuple{field("rid", &TextArgs::rid), field("text", &TextArgs::text)}; }
};

struct FlagArgs {
  Item rid;
  bool value = false;
  static constexpr auto fields() { return std::tuple{field("rid", &FlagArgs::rid), field("value", &FlagArgs::value)}; }
};

struct AcceleratorArgs {
  Item rid;
  Nullable<std::string> accelerator;
  static constexpr auto fields() {
    return std::tuple{field("rid", &AcceleratorArgs::rid), field("accelerator", &AcceleratorArgs::accelerator)};
  }
};

struct IconArgs {
  Item rid;
  Nullable<ImageArgument> icon;
  static constexpr auto fields() { return std::tuple{field("rid", &IconArgs::rid), field("icon", &IconArgs::icon)}; }
};

struct Point {
  double x = 0, y = 0;
  static constexpr auto fields() { return std::tuple{field("x", &Point::x), field("y", &Point::y)}; }
};

struct PopupArgs {
  Item rid;
  NamedWindow window;
  std::optional<Point> at;
  static constexpr auto fields() {
    return std::tuple{field("rid", &PopupArgs::rid), field("window", &PopupArgs::window), field("at", &PopupArgs::at)};
  }
};

struct WindowMenuArgs {
  Item rid;
  NamedWindow window;
  static constexpr auto fields() {
    return std::tuple{field("rid", &WindowMenuArgs::rid), field("window", &WindowMenuArgs::window)};
  }
};

// The service: the rows below, the menus and items that each page has made, and the items chosen
// in the windows' menus.
class MenuService final : public Service {
 public:
  MenuService() : Service("menu") {}
  std::span<const CommandRow> commands() const override;
  std::expected<void, std::string> initialise(const AppHandle& app) override;

  // The count of what `page` has made, with room for `more`; or why there is none.
  std::expected<MenuNodeCount, std::string> room(const DocumentKey& page, std::size_t more);

 private:
  static void chosen(const AppHandle& app, const MenuChoice& choice);
  // By the document that made them; an entry lives as long as one of its nodes.
  MainThreadOnly<std::map<DocumentKey, std::weak_ptr<std::atomic<std::size_t>>>> made_;
};

std::expected<std::shared_ptr<WindowManager>, std::string> manager_of(const PageCall& call) {
  if (!call.app || !call.app->windows) return std::unexpected(std::string("no window backend runs"));
  return call.app->windows;
}

// Whether the tree of `root` is the menu bar of the application or of a window.
bool is_menu_bar(const App& app, const MenuNode& root) {
  if (!app.windows) return false;
  if (app.windows->app_menu().get() == &root) return true;
  return std::ranges::any_of(app.windows->list_windows(), [&](const WindowRef& w) { return w->menu().get() == &root; });
}

// `node` changed: whatever shows its menu hears of it (shell/core/platform/menu_events.hpp).
void changed(const PageCall& call, const MenuNode& node) {
  if (call.app) menu_events(*call.app)->changed(node);
}

// The node as the page knows it, a resource of the calling document from now on.
nlohmann::json handed(const PageCall& call, const MenuNodeRef& node) {
  if (!node) return nullptr;
  if (node->rid == 0) node->rid = call.app->resources->new_id();
  call.app->resources->share(document_of(call), node->rid, node);
  return {{"rid", node->rid}, {"id", node->id}, {"kind", menu_kind_name(node->kind)}};
}

std::expected<std::optional<Accelerator>, std::string> accelerator_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto read = parse_accelerator(*text);
  if (!read) return std::unexpected("the accelerator " + read.error());
  return *read;
}

std::vector<MenuNodeRef> objects_of(const std::vector<Item>& items) {
  std::vector<MenuNodeRef> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.object);
  return out;
}

CommandResult menu_new(MenuService& service, PageCall& call, const NewArgs& a) {
  const MenuKind kind = a.kind.value;
  auto count = SHELL_TRY(service.room(document_of(call), 1));
  auto node = std::make_shared<MenuNode>();
  node->count_in(count);
  node->kind = kind;
  if (kind == MenuKind::predefined) {
    if (!a.item) return std::unexpected(std::string("a predefined item needs `item`"));
    const PredefinedItem item = a.item->value;
    node->predefined = item;
    node->text = predefined_text(item);
    node->accelerator = predefined_accelerator(item);
  } else if (a.item) {
    return std::unexpected("only a predefined item takes `item`");
  }
  if (a.items && !node->holds_items()) return std::unexpected("a " + std::string(a.kind.name()) + " item holds no items");
  if (a.icon && kind != MenuKind::icon) return std::unexpected("only an icon item takes an icon");
  if (a.checked && kind != MenuKind::check) return std::unexpected("only a check item is checked");
  auto accelerator = SHELL_TRY(accelerator_of(a.accelerator));
  if (a.text) node->text = a.text->value;
  if (accelerator) node->accelerator = accelerator;
  node->enabled = a.enabled.value_or(true);
  node->checked = a.checked.value_or(false);
  if (a.icon) node->icon = a.icon->image;
  node->maker = document_of(call);
  node->rid = call.app->resources->new_id();
  node->id = a.id ? a.id->value : std::to_string(node->rid);
  if (a.items) {
    // The node goes if they are refused, and its items are free again.
    SHELL_TRY(insert_menu_items(*node, objects_of(*a.items)));
  }
  return handed(call, node);
}

// Puts `items` into the menu at `position` (none: the end), all of them or none.
CommandResult put_items(PageCall& call, const ItemsArgs& a, std::optional<std::size_t> position) {
  SHELL_TRY(insert_menu_items(*a.rid, objects_of(a.items), position));
  changed(call, *a.rid);
  return nullptr;
}

CommandResult menu_append(PageCall& call, const ItemsArgs& a) { return put_items(call, a, std::nullopt); }
CommandResult menu_prepend(PageCall& call, const ItemsArgs& a) { return put_items(call, a, 0); }
CommandResult menu_insert(PageCall& call, const ItemsArgs& a) {
  if (!a.position) return std::unexpected("the position is missing");
  return put_items(call, a, *a.position);
}

CommandResult menu_remove(PageCall& call, const RemoveArgs& a) {
  SHELL_TRY(remove_menu_item(*a.rid, *a.item));
  changed(call, *a.rid);
  return nullptr;
}

CommandResult menu_remove_at(PageCall& call, const PositionArgs& a) {
  auto out = SHELL_TRY(remove_menu_item_at(*a.rid, a.position));
  changed(call, *a.rid);
  return handed(call, out);
}

CommandResult menu_items(PageCall& call, const RidArgs& a) {
  if (!a.rid->holds_items()) return std::unexpected("a " + menu_node_name(*a.rid) + " holds no items");
  auto out = nlohmann::json::array();
  for (const auto& item : a.rid->items) out.push_back(handed(call, item));
  return out;
}

CommandResult menu_get(PageCall& call, const IdArgs& a) { return handed(call, find_menu_item(*a.rid, a.id)); }

CommandResult menu_text(PageCall&, const RidArgs& a) { return a.rid->text; }
CommandResult menu_set_text(PageCall& call, const TextArgs& a) {
  a.rid->text = a.text.value;
  changed(call, *a.rid);
  return nullptr;
}
CommandResult menu_is_enabled(PageCall&, const RidArgs& a) { return a.rid->enabled; }
CommandResult menu_set_enabled(PageCall& call, const FlagArgs& a) {
  a.rid->enabled = a.value;
  changed(call, *a.rid);
  return nullptr;
}

CommandResult menu_is_checked(PageCall&, const RidArgs& a) {
  if (a.rid->kind != MenuKind::check) return std::unexpected("the " + menu_node_name(*a.rid) + " is no check item");
  return a.rid->checked;
}
CommandResult menu_set_checked(PageCall& call, const FlagArgs& a) {
  if (a.rid->kind != MenuKind::check) return std::unexpected("the " + menu_node_name(*a.rid) + " is no check item");
  a.rid->checked = a.value;
  changed(call, *a.rid);
  return nullptr;
}

CommandResult menu_set_accelerator(PageCall& call, const AcceleratorArgs& a) {
  if (a.rid->holds_items()) return std::unexpected("a " + menu_node_name(*a.rid) + " takes no accelerator");
  auto accelerator = SHELL_TRY(accelerator_of(a.accelerator));
  a.rid->accelerator = accelerator;
  changed(call, *a.rid);
  return nullptr;
}

CommandResult menu_set_icon(PageCall& call, const IconArgs& a) {
  if (a.rid->kind != MenuKind::icon) return std::unexpected("the " + menu_node_name(*a.rid) + " is no icon item");
  a.rid->icon = a.icon ? a.icon->image : nullptr;
  changed(call, *a.rid);
  return nullptr;
}

CommandResult menu_popup(PageCall&, const PopupArgs& a) {
  if (!a.rid->holds_items()) return std::unexpected("a " + menu_node_name(*a.rid) + " cannot pop up: only a menu or submenu");
  const WindowRef& window = a.window.window;
  std::optional<std::pair<double, double>> at;
  if (a.at) at.emplace(a.at->x, a.at->y);
  SHELL_TRY(window->popup_menu(a.rid.object, at));
  return nullptr;
}

CommandResult menu_set_as_app_menu(PageCall& call, const RidArgs& a) {
  if (a.rid->kind != MenuKind::menu) return std::unexpected("the " + menu_node_name(*a.rid) + " is no menu");
  auto manager = SHELL_TRY(manager_of(call));
  return handed(call, manager->set_app_menu(a.rid.object));
}

CommandResult menu_set_as_window_menu(PageCall& call, const WindowMenuArgs& a) {
  if (a.rid->kind != MenuKind::menu) return std::unexpected("the " + menu_node_name(*a.rid) + " is no menu");
  const WindowRef& window = a.window.window;
  auto before = window->set_menu(a.rid.object);
  call.app->windows->refresh_menus();
  return handed(call, before);
}

CommandResult menu_create_default(MenuService& service, PageCall& call, const NoArguments&) {
  auto bar = SHELL_TRY(default_menu(call.app));
  auto tree = menu_tree_of(*bar);
  std::vector<MenuNode*> nodes{tree.get()};
  for (std::size_t i = 0; i < nodes.size(); ++i)
    for (const auto& item : nodes[i]->items) nodes.push_back(item.get());
  auto count = SHELL_TRY(service.room(document_of(call), nodes.size()));
  for (MenuNode* node : nodes) node->count_in(count);
  tree->maker = document_of(call);
  return handed(call, tree);
}

// macOS keeps a window list and a help menu of its own; other systems have nothing to attach to.
CommandResult menu_for_nsapp(PageCall&, const RidArgs& a) {
  if (a.rid->kind != MenuKind::submenu) return std::unexpected("the " + menu_node_name(*a.rid) + " is no submenu");
  return nullptr;
}

std::expected<void, std::string> MenuService::initialise(const AppHandle& app) {
  if (!app) return {};
  std::weak_ptr<App> weak = app;
  menu_events(*app)->on_choice([weak](const MenuChoice& choice) {
    if (auto app = weak.lock()) chosen(app, choice);
  });
  // A menu bar that shows a changed menu is drawn anew (other menus show their state when they
  // open, and a menu bar redrawn closes the menu that the user has open in it).
  menu_events(*app)->watch_changes([weak](const MenuNode& root) {
    if (auto app = weak.lock(); app && is_menu_bar(*app, root)) app->windows->refresh_menus();
  });
  return {};
}

std::expected<MenuNodeCount, std::string> MenuService::room(const DocumentKey& page, std::size_t more) {
  MenuNodeCount count;
  if (auto it = made_->find(page); it != made_->end()) count = it->second.lock();
  if (!count) {
    // A page's first, or its earlier ones have all gone: so may those of pages that went.
    std::erase_if(*made_, [](const auto& entry) { return entry.second.expired(); });
    count = std::make_shared<std::atomic<std::size_t>>(0);
    (*made_)[page] = count;
  }
  const std::size_t now = count->load(std::memory_order_relaxed);
  if (now + more > max_page_menu_nodes)
    return std::unexpected("the page has " + std::to_string(now) + " menus and items, and may have at most " +
                           std::to_string(max_page_menu_nodes));
  return count;
}

void MenuService::chosen(const AppHandle& app, const MenuChoice& choice) {
  const MenuNodeRef& item = choice.item;
  if (item->kind == MenuKind::predefined) {
    if (item->predefined == PredefinedItem::quit && app->request_exit) app->request_exit(0);
    return;
  }
  if (!app->events) return;
  std::string payload = "{\"id\":";
  append_json_string(payload, item->id);
  payload += '}';
  // A menu bar, like a tray icon, outlives the page that made it: its items reach whichever
  // document the making web view shows now. A context menu's reach only its own document.
  const MenuNode& root = menu_root(*item);
  if (!choice.webview.empty()) {
    (void)app->events->emit(EventTarget{EventTarget::Kind::label, choice.webview}, chosen_event, payload);
  } else if (is_menu_bar(*app, root)) {
    const std::string& webview = root.maker.webview.empty() ? item->maker.webview : root.maker.webview;
    (void)app->events->emit(EventTarget{EventTarget::Kind::label, webview}, chosen_event, payload);
  } else {
    (void)emit_to_document(app, item->maker, chosen_event, std::move(payload));
  }
}

// The page script writes the functions that make, hold and show items: they take item objects
// and actions, and answer with item objects of the item's own class.
constexpr PageEntry by_hand{.by_hand = true};
// The methods of every item, and of every item but a submenu.
constexpr std::string_view items = "Submenu MenuItem CheckMenuItem IconMenuItem PredefinedMenuItem";
constexpr std::string_view plain_items = "MenuItem CheckMenuItem IconMenuItem PredefinedMenuItem";
constexpr CommandRow rows[] = {
    command<&menu_append>("append", by_hand),
    command<&menu_create_default>("create_default", by_hand),
    command<&menu_get>("get", by_hand),
    command<&menu_insert>("insert", by_hand),
    command<&menu_is_checked>("is_checked", {.of = "CheckMenuItem"}),
    command<&menu_is_enabled>("is_enabled", {.of = items}),
    command<&menu_items>("items", by_hand),
    command<&menu_new>("new", by_hand),
    command<&menu_popup>("popup", by_hand),
    command<&menu_prepend>("prepend", by_hand),
    command<&menu_remove>("remove", by_hand),
    command<&menu_remove_at>("remove_at", by_hand),
    command<&menu_set_accelerator>("set_accelerator", {.of = plain_items, .answer = "nothing"}),
    command<&menu_set_as_app_menu>("set_as_app_menu", by_hand),
    command<&menu_for_nsapp>("set_as_help_menu_for_nsapp", {.name = "setAsHelpMenuForNSApp", .of = "Submenu", .answer = "nothing"}),
    command<&menu_set_as_window_menu>("set_as_window_menu", by_hand),
    command<&menu_for_nsapp>("set_as_windows_menu_for_nsapp", {.name = "setAsWindowsMenuForNSApp", .of = "Submenu", .answer = "nothing"}),
    command<&menu_set_checked>("set_checked", {.of = "CheckMenuItem", .answer = "nothing"}),
    command<&menu_set_enabled>("set_enabled", {.of = items, .answer = "nothing"}),
    command<&menu_set_icon>("set_icon", {.of = "IconMenuItem", .answer = "nothing"}),
    command<&menu_set_text>("set_text", {.of = items, .answer = "nothing"}),
    command<&menu_text>("text", {.of = items}),
};

std::span<const CommandRow> MenuService::commands() const { return rows; }

}  // namespace

std::shared_ptr<Service> make_menu_service() { return std::make_shared<MenuService>(); }

}  // namespace shell
