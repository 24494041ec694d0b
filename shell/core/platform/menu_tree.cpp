/*
 * Names the menu kinds and predefined items through tables, and keeps menu trees consistent.
 * Shared ownership runs downward through `items`, while parent links are raw pointers. Only
 * insert_menu_items sets a parent link; removal and the destructor clear it. Insertion checks
 * every rule before it changes anything. The destructor and every walk use explicit stacks instead
 * of recursion. menu_tree_of converts the static MenuBar model into such a tree.
 */
#include "shell/core/platform/menu_tree.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace shell {
namespace {

// menu_kind_name indexes this table by the enum's value, so its order must follow MenuKind:
// kinds[2] is "normal".
constexpr std::array<std::pair<std::string_view, MenuKind>, 6> kinds{{
    {"menu", MenuKind::menu},
    {"submenu", MenuKind::submenu},
    {"normal", MenuKind::normal},
    {"check", MenuKind::check},
    {"icon", MenuKind::icon},
    {"predefined", MenuKind::predefined},
}};

struct PredefinedRow {
  std::string_view name;
  PredefinedItem item;
  std::string_view text;
  std::optional<Accelerator> accelerator;
};

// Built on the first call. row_of indexes it by the enum's value, so the rows follow
// PredefinedItem's order. The separator has neither text nor shortcut.
const std::array<PredefinedRow, 15>& predefined_rows() {
  static const std::array<PredefinedRow, 15> rows{{
      {"separator", PredefinedItem::separator, "", std::nullopt},
      {"undo", PredefinedItem::undo, "Undo", Accelerator{.primary = true, .key = 'z'}},
      {"redo", PredefinedItem::redo, "Redo", Accelerator{.primary = true, .shift = true, .key = 'z'}},
      {"cut", PredefinedItem::cut, "Cu&t", Accelerator{.primary = true, .key = 'x'}},
      {"copy", PredefinedItem::copy, "&Copy", Accelerator{.primary = true, .key = 'c'}},
      {"paste", PredefinedItem::paste, "&Paste", Accelerator{.primary = true, .key = 'v'}},
      {"select_all", PredefinedItem::select_all, "Select &All", Accelerator{.primary = true, .key = 'a'}},
      {"minimize", PredefinedItem::minimize, "Mi&nimize", Accelerator{.primary = true, .key = 'm'}},
      {"maximize", PredefinedItem::maximize, "Ma&ximize", std::nullopt},
      {"fullscreen", PredefinedItem::fullscreen, "&Full Screen", std::nullopt},
      {"close_window", PredefinedItem::close_window, "&Close Window", Accelerator{.primary = true, .key = 'w'}},
      {"quit", PredefinedItem::quit, "&Quit", Accelerator{.primary = true, .key = 'q'}},
      {"about", PredefinedItem::about, "&About", std::nullopt},
      {"hide", PredefinedItem::hide, "&Hide", Accelerator{.primary = true, .key = 'h'}},
      {"show_all", PredefinedItem::show_all, "Show &All", std::nullopt},
  }};
  return rows;
}

// Returns the row at the enum's value: quit, whose value is 11, gives the "quit" row.
const PredefinedRow& row_of(PredefinedItem item) { return predefined_rows()[static_cast<std::size_t>(item)]; }

// Maps the static model's kinds onto predefined items. The separator is returned only for a value
// outside the listed kinds.
PredefinedItem predefined_of(EditItemKind kind) {
  switch (kind) {
    case EditItemKind::Undo: return PredefinedItem::undo;
    case EditItemKind::Redo: return PredefinedItem::redo;
    case EditItemKind::Cut: return PredefinedItem::cut;
    case EditItemKind::Copy: return PredefinedItem::copy;
    case EditItemKind::Paste: return PredefinedItem::paste;
    case EditItemKind::SelectAll: return PredefinedItem::select_all;
  }
  return PredefinedItem::separator;
}

}  // namespace

std::optional<MenuKind> menu_kind_named(std::string_view name) {
  for (const auto& [n, kind] : kinds)
    if (n == name) return kind;
  return std::nullopt;
}

std::string_view menu_kind_name(MenuKind kind) { return kinds[static_cast<std::size_t>(kind)].first; }

// Made once from views of the table's literals, so the span stays valid for the rest of the
// program.
std::span<const std::string_view> menu_kind_names() {
  static const auto names = [] {
    std::array<std::string_view, kinds.size()> out{};
    for (std::size_t i = 0; i < kinds.size(); ++i) out[i] = kinds[i].first;
    return out;
  }();
  return names;
}

std::span<const std::string_view> predefined_item_names() {
  static const auto names = [] {
    // The array's size is taken from the table's type, so the names always cover all 15 rows.
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(predefined_rows())>>> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = predefined_rows()[i].name;
    return out;
  }();
  return names;
}

std::optional<PredefinedItem> predefined_item_named(std::string_view name) {
  for (const auto& row : predefined_rows())
    if (row.name == name) return row.item;
  return std::nullopt;
}

std::string predefined_text(PredefinedItem item) { return std::string(row_of(item).text); }
std::optional<Accelerator> predefined_accelerator(PredefinedItem item) { return row_of(item).accelerator; }

std::string menu_node_name(const MenuNode& node) {
  std::string out(menu_kind_name(node.kind));
  // Without an id, only the kind is given, for example "submenu".
  if (!node.id.empty()) out += " \"" + node.id + "\"";
  return out;
}

MenuNode::~MenuNode() {
  // The items that only this node holds are taken apart here, each one's items added to the list
  // before it goes, so that no destructor runs inside another's however deep the tree.
  std::vector<MenuNodeRef> left = std::move(items);
  while (!left.empty()) {
    MenuNodeRef node = std::move(left.back());
    left.pop_back();
    if (!node) continue;
    // Each node reached loses its parent link, because its holder is going away. A node that
    // someone else still holds would otherwise point at freed memory.
    node->parent_ = nullptr;
    // A use count of 1 means only this list holds the node, so its items are taken apart with it.
    // A node held elsewhere keeps its items intact.
    if (node.use_count() == 1) {
      for (auto& item : node->items) left.push_back(std::move(item));
      node->items.clear();
    }
  }
  if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
}

void MenuNode::count_in(const MenuNodeCount& count) {
  // The first count wins, and a null count is ignored, so the destructor subtracts at most once.
  if (count_ || !count) return;
  count_ = count;
  count_->fetch_add(1, std::memory_order_relaxed);
}

namespace {

// What lies below a node: how many items, and how many levels.
struct Extent {
  std::size_t items = 0;
  std::size_t levels = 0;
};

// The top is at level 0 and its items at level 1. For a submenu holding one plain item, the result
// is 1 item and 1 level. A plain item gives 0 items and 0 levels.
Extent extent_below(const MenuNode& top) {
  Extent out;
  std::vector<std::pair<const MenuNode*, std::size_t>> left{{&top, 0}};
  while (!left.empty()) {
    auto [node, level] = left.back();
    left.pop_back();
    out.levels = std::max(out.levels, level);
    out.items += node->items.size();
    for (const auto& item : node->items) left.emplace_back(item.get(), level + 1);
  }
  return out;
}

}  // namespace

std::expected<void, std::string> insert_menu_items(MenuNode& into, std::span<const MenuNodeRef> items,
                                                   std::optional<std::size_t> position) {
  if (!into.holds_items()) return std::unexpected("a " + menu_node_name(into) + " holds no items");
  // Found before the checks, so that the self-insertion check can compare against it.
  const MenuNode& root = menu_root(into);
  std::vector<const MenuNode*> given;
  given.reserve(items.size());
  for (const auto& item : items) {
    if (!item) return std::unexpected(std::string("the item is missing"));
    if (item->kind == MenuKind::menu)
      return std::unexpected("the " + menu_node_name(*item) + " cannot go into another menu: set it as a menu bar or pop it up");
    if (item->parent_) return std::unexpected("the " + menu_node_name(*item) + " is in a menu already: remove it there first");
    // Free of any menu, the item is the top of its own tree: `into` lies in it only below it.
    if (&root == item.get()) return std::unexpected("the " + menu_node_name(*item) + " cannot go into itself");
    given.push_back(item.get());
  }
  // Sorting the addresses puts a pointer given twice next to its copy, where adjacent_find finds
  // it. This catches duplicates within this call, since items that already had a parent were
  // refused above.
  std::ranges::sort(given);
  if (auto twice = std::ranges::adjacent_find(given); twice != given.end())
    return std::unexpected("the " + menu_node_name(**twice) + " is given twice: an item sits in one place only");
  const std::size_t at = position.value_or(into.items.size());
  if (at > into.items.size())
    return std::unexpected("position " + std::to_string(at) + " lies past the end of the " + menu_node_name(into) +
                           ", which holds " + std::to_string(into.items.size()) + " items");

  std::size_t level = 0;
  // Counts `into`'s ancestors. A root gives 0, so its items land at level 1.
  for (const MenuNode* up = &into; up->parent_; up = up->parent_) ++level;
  // Starts from everything already below the root. Each new item then adds itself plus its own
  // subtree, checked one item at a time.
  std::size_t held = extent_below(root).items;
  for (const auto& item : items) {
    const Extent below = extent_below(*item);
    // For example, suppose `into` is a submenu directly in a root, so its level is 1. An item with
    // 3 levels below it would reach 1 + 1 + 3 = 5, which is within 16.
    if (level + 1 + below.levels > max_menu_depth)
      return std::unexpected("the " + menu_node_name(*item) + " would reach " + std::to_string(level + 1 + below.levels) +
                             " levels deep, deeper than the bound of " + std::to_string(max_menu_depth) + " levels");
    held += 1 + below.items;
    if (held > max_menu_items)
      return std::unexpected("the " + menu_node_name(root) + " would hold " + std::to_string(held) +
                             " items, more than the bound of " + std::to_string(max_menu_items) + " items");
  }
  // Nothing changes until this point, so any refusal above leaves `into` and the items as they
  // were.
  into.items.insert(into.items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
  for (const auto& item : items) item->parent_ = &into;
  return {};
}

std::expected<void, std::string> insert_menu_item(MenuNode& into, const MenuNodeRef& item,
                                                  std::optional<std::size_t> position) {
  return insert_menu_items(into, std::span(&item, 1), position);
}

std::expected<MenuNodeRef, std::string> remove_menu_item_at(MenuNode& from, std::size_t position) {
  if (!from.holds_items()) return std::unexpected("a " + menu_node_name(from) + " holds no items");
  if (position >= from.items.size())
    return std::unexpected("the " + menu_node_name(from) + " holds no item at position " + std::to_string(position));
  // The item is moved out before it is erased. Its parent link is cleared so that it can go into
  // another menu.
  MenuNodeRef item = std::move(from.items[position]);
  from.items.erase(from.items.begin() + static_cast<std::ptrdiff_t>(position));
  item->parent_ = nullptr;
  return item;
}

std::expected<void, std::string> remove_menu_item(MenuNode& from, const MenuNode& item) {
  // Compares addresses, so only a direct child matches, not an equal item or one deeper in the
  // tree.
  auto it = std::ranges::find_if(from.items, [&](const MenuNodeRef& i) { return i.get() == &item; });
  if (it == from.items.end())
    return std::unexpected("the " + menu_node_name(item) + " is not in the " + menu_node_name(from));
  auto taken = remove_menu_item_at(from, static_cast<std::size_t>(it - from.items.begin()));
  if (!taken) return std::unexpected(std::move(taken.error()));
  return {};
}

MenuNodeRef find_menu_item(const MenuNode& root, std::string_view id) {
  // Depth first, in order: the items still to visit, the next one last.
  std::vector<const MenuNodeRef*> left;
  auto push_items = [&](const MenuNode& node) {
    // Pushed in reverse so that the first child is on top of the stack and is visited first. The
    // root itself is never compared.
    for (auto it = node.items.rbegin(); it != node.items.rend(); ++it) left.push_back(&*it);
  };
  push_items(root);
  while (!left.empty()) {
    const MenuNodeRef& item = *left.back();
    left.pop_back();
    if (item->id == id) return item;
    push_items(*item);
  }
  return nullptr;
}

const MenuNode& menu_root(const MenuNode& node) {
  const MenuNode* at = &node;
  while (at->parent()) at = at->parent();
  return *at;
}

MenuNodeRef menu_tree_of(const MenuBar& bar) {
  auto root = std::make_shared<MenuNode>();
  root->kind = MenuKind::menu;
  // Every node here is fresh and has no parent. The results of insert_menu_item are dropped.
  for (const auto& sub : bar.entries) {
    auto submenu = std::make_shared<MenuNode>();
    submenu->kind = MenuKind::submenu;
    submenu->text = sub->title;
    submenu->enabled = sub->enabled;
    for (const auto& entry : sub->items) {
      auto item = std::make_shared<MenuNode>();
      item->kind = MenuKind::predefined;
      item->predefined = predefined_of(entry->kind);
      item->text = entry->title;
      item->enabled = entry->enabled;
      // Only an accelerator with a letter or digit key is carried over; one with just a named key
      // is left off the item.
      if (entry->accelerator.key) item->accelerator = entry->accelerator;
      (void)insert_menu_item(*submenu, item);
    }
    (void)insert_menu_item(*root, submenu);
  }
  return root;
}

}  // namespace shell
