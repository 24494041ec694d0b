#include "shell/core/platform/tray.hpp"

namespace shell {
namespace {

// "&" mnemonics as the menu protocol writes them: "_" before the letter, "__" for a "_".
std::string exported_label(std::string_view title) {
  MnemonicTitle split = split_mnemonic(title);
  std::string out;
  for (std::size_t i = 0; i < split.text.size(); ++i) {
    if (split.mnemonic && *split.mnemonic == i) out += '_';
    if (split.text[i] == '_') out += '_';
    out += split.text[i];
  }
  return out;
}

std::vector<std::string> shortcut_of(const Accelerator& a) {
  std::vector<std::string> keys;
  if (a.primary) keys.emplace_back("Control");
  if (a.shift) keys.emplace_back("Shift");
  if (a.alt) keys.emplace_back("Alt");
  keys.push_back(accelerator_key_name(a));
  return keys;
}

// The properties of one node; a menu or submenu gets a child for each of its items, still empty.
void describe(const MenuNode& node, ExportedMenuItem& out) {
  auto& p = out.properties;
  if (node.kind == MenuKind::predefined && node.predefined == PredefinedItem::separator) {
    p["type"] = std::string("separator");
    return;
  }
  if (node.kind != MenuKind::menu) {
    p["label"] = exported_label(node.text);
    p["enabled"] = node.enabled;
  }
  if (node.kind == MenuKind::check) {
    p["toggle-type"] = std::string("checkmark");
    p["toggle-state"] = std::int32_t(node.checked ? 1 : 0);
  }
  if (node.accelerator) p["shortcut"] = std::vector<std::vector<std::string>>{shortcut_of(*node.accelerator)};
  if (node.holds_items()) {
    p["children-display"] = std::string("submenu");
    out.children.resize(node.items.size());
  }
}

}  // namespace

ExportedMenuItem::~ExportedMenuItem() {
  std::vector<ExportedMenuItem> left = std::move(children);
  while (!left.empty()) {
    ExportedMenuItem item = std::move(left.back());
    left.pop_back();
    for (auto& child : item.children) left.push_back(std::move(child));
  }
}

ExportedMenu export_menu(const MenuNodeRef& root) {
  ExportedMenu out;
  if (!root) {
    out.root.properties["children-display"] = std::string("submenu");
    out.nodes.push_back(nullptr);
    return out;
  }
  // Depth first, numbered in the order visited; the nodes still to visit, with the child made
  // for each, the next one last. A child's place is made before it is visited and never moves.
  std::vector<std::pair<const MenuNodeRef*, ExportedMenuItem*>> left{{&root, &out.root}};
  while (!left.empty()) {
    auto [node, item] = left.back();
    left.pop_back();
    item->id = std::int32_t(out.nodes.size());
    out.nodes.push_back(*node);
    describe(**node, *item);
    for (std::size_t i = item->children.size(); i-- > 0;) left.emplace_back(&(*node)->items[i], &item->children[i]);
  }
  return out;
}

}  // namespace shell
