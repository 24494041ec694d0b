/*
 * Keeps the single choice handler and the list of change watchers for one App, and routes a chosen
 * item to them. When a check item is chosen, it flips first and its tree's watchers hear of the
 * change before the choice handler does. menu_events makes the one instance lazily and stores it
 * in the App.
 */
#include "shell/core/platform/menu_events.hpp"

#include "shell/core/lifetime/main_queue.hpp"

namespace shell {

void MenuEvents::on_choice(ChoiceHandler handler) {
  SHELL_MAIN_THREAD_ONLY();
  // Replaces any earlier handler.
  choice_ = std::move(handler);
}

void MenuEvents::watch_changes(ChangeHandler handler) {
  SHELL_MAIN_THREAD_ONLY();
  watchers_.push_back(std::move(handler));
}

void MenuEvents::chosen(const MenuChoice& choice) {
  SHELL_MAIN_THREAD_ONLY();
  const MenuNodeRef& item = choice.item;
  // Null items, disabled items and menus or submenus are dropped silently: neither a watcher nor
  // the handler hears of them.
  if (!item || !item->enabled || item->holds_items()) return;
  if (item->kind == MenuKind::check) {
    item->checked = !item->checked;
    changed(*item);
  }
  // A copy: the handler may replace itself.
  if (auto handler = choice_) handler(choice);
}

void MenuEvents::changed(const MenuNode& node) {
  SHELL_MAIN_THREAD_ONLY();
  // Watchers are given the root of the tree, not the node that changed.
  const MenuNode& root = menu_root(node);
  // A copy: a handler may add another.
  auto watchers = watchers_;
  for (const auto& watcher : watchers) watcher(root);
}

std::shared_ptr<MenuEvents> menu_events(App& app) {
  SHELL_MAIN_THREAD_ONLY();
  if (!app.menus) app.menus = std::make_shared<MenuEvents>();
  return app.menus;
}

}  // namespace shell
