/*
 * Flattens a menu tree into exported item records, numbering each node by its position in a
 * preorder node list, so that nodes[id] gives back the node that an id names.
 */
#include "shell/core/tray.hpp"

namespace shell {
namespace {

// "&" mnemonics as the menu protocol writes them: "_" before the letter, "__" for a "_".
std::string exported_label(std::string_view title) {
  MnemonicTitle split = split_mnemonic(title);
  std::string out;
  for (std::size_t i = 0; i < split.text.size(); ++i) {
    // Example: text "a_b" with mnemonic 0 gives "_a__b". The marker precedes the mnemonic letter
    // and each underscore is doubled.
    if (split.mnemonic && *split.mnemonic == i) out += '_';
    if (split.text[i] == '_') out += '_';
    out += split.text[i];
  }
  return out;
}

std::vector<std::string> shortcut_of(const Accelerator& a) {
  std::vector<std::string> keys;
  // Modifiers come in the order Control, Shift, Alt, followed by the key as a one-character
  // string.
  if (a.primary) keys.emplace_back("Control");
  if (a.shift) keys.emplace_back("Shift");
  if (a.alt) keys.emplace_back("Alt");
  keys.emplace_back(1, a.key);
  return keys;
}

ExportedMenuItem exported(const MenuNodeRef& node, std::vector<MenuNodeRef>& nodes) {
  ExportedMenuItem out;
  // The id is taken before the children are visited, so a parent's id is lower than its
  // children's.
  out.id = std::int32_t(nodes.size());
  nodes.push_back(node);
  auto& p = out.properties;
  if (node->kind == MenuKind::predefined && node->predefined == PredefinedItem::separator) {
    p["type"] = std::string("separator");
    return out;
  }
  if (node->kind != MenuKind::menu) {
    p["label"] = exported_label(node->text);
    p["enabled"] = node->enabled;
  }
  if (node->kind == MenuKind::check) {
    p["toggle-type"] = std::string("checkmark");
    p["toggle-state"] = std::int32_t(node->checked ? 1 : 0);
  }
  if (node->accelerator) p["shortcut"] = std::vector<std::vector<std::string>>{shortcut_of(*node->accelerator)};
  if (node->holds_items()) {
    p["children-display"] = std::string("submenu");
    for (const auto& item : node->items) out.children.push_back(exported(item, nodes));
  }
  return out;
}

}  // namespace

ExportedMenu export_menu(const MenuNodeRef& root) {
  ExportedMenu out;
  // An empty tree still yields a root with id 0 and a null node slot, which keeps ids aligned with
  // nodes.
  if (!root) {
    out.root.properties["children-display"] = std::string("submenu");
    out.nodes.push_back(nullptr);
    return out;
  }
  out.root = exported(root, out.nodes);
  return out;
}

}  // namespace shell
