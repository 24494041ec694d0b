/*
 * Turns a MenuNode tree into GTK 3 menu widgets, for a window's menu bar or for a popup, and
 * routes each item's activation. build_item makes one widget per node and connects an ItemAction
 * to it, which is freed along with that connection; fill_menu_shell walks the tree using an
 * explicit list. On activation a predefined item runs its platform action: an editing command, a
 * window state change, the about dialog, or hiding or showing every window through the manager.
 * Other items, and quit, are reported to MenuEvents while it is still alive. Shortcuts go into the
 * accelerator group when one is given; popups get none.
 */
#include "shell/gtk/menu_bar.hpp"

#include "shell/gtk/pixbuf.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>
#include <vector>

namespace shell {
namespace {

// Only the six editing kinds have a command; every other kind gives nullptr, and act sends only
// editing kinds to edit.
const char* editing_command(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case PredefinedItem::redo: return WEBKIT_EDITING_COMMAND_REDO;
    case PredefinedItem::cut: return WEBKIT_EDITING_COMMAND_CUT;
    case PredefinedItem::copy: return WEBKIT_EDITING_COMMAND_COPY;
    case PredefinedItem::paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case PredefinedItem::select_all: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

// What one item's widget acts for: the item itself is held weakly, as the page may drop it while
// its widget is still shown.
struct ItemAction {
  std::weak_ptr<MenuNode> item;
  GtkMenuTarget target;
};

// The web view runs the command when it has the focus or nothing does. Otherwise a focused
// GtkEditable handles the clipboard items and select-all, undo and redo do nothing there, and any
// other focused widget gets no action.
void edit(const GtkMenuTarget& t, PredefinedItem item) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(t.window));
  if (t.view && (!focus || focus == GTK_WIDGET(t.view))) {
    webkit_web_view_execute_editing_command(t.view, editing_command(item));
    return;
  }
  if (focus && GTK_IS_EDITABLE(focus)) {
    auto* e = GTK_EDITABLE(focus);
    switch (item) {
      case PredefinedItem::cut: gtk_editable_cut_clipboard(e); break;
      case PredefinedItem::copy: gtk_editable_copy_clipboard(e); break;
      case PredefinedItem::paste: gtk_editable_paste_clipboard(e); break;
      // The range 0 to -1 selects up to the end of the text.
      case PredefinedItem::select_all: gtk_editable_select_region(e, 0, -1); break;
      default: break;
    }
  }
}

// A null manager does nothing, and the result of each window's change is discarded.
void change_every_window(WindowManager* manager, WindowChange change) {
  if (!manager) return;
  for (const auto& w : manager->list_windows()) (void)w->change(change);
}

// The platform action of a predefined item; false for one that the application decides (quit).
bool act(const GtkMenuTarget& t, PredefinedItem item) {
  GtkWindow* window = GTK_WINDOW(t.window);
  switch (item) {
    // build_item gives separators no activate handler, so this case only keeps them from being
    // reported.
    case PredefinedItem::separator: return true;
    case PredefinedItem::undo:
    case PredefinedItem::redo:
    case PredefinedItem::cut:
    case PredefinedItem::copy:
    case PredefinedItem::paste:
    case PredefinedItem::select_all: edit(t, item); return true;
    case PredefinedItem::minimize: gtk_window_iconify(window); return true;
    case PredefinedItem::maximize:
      if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
      else gtk_window_maximize(window);
      return true;
    case PredefinedItem::fullscreen: {
      GdkWindow* gw = gtk_widget_get_window(t.window);
      // The GdkWindow is null until the widget is realized; in that case the window is switched to
      // fullscreen.
      if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(window);
      else gtk_window_fullscreen(window);
      return true;
    }
    case PredefinedItem::close_window: gtk_window_close(window); return true;  // the close guard may keep it
    case PredefinedItem::about: {
      const char* name = g_get_application_name();
      // Uses the program name when no application name is set; the property list ends with
      // nullptr.
      gtk_show_about_dialog(window, "program-name", name ? name : g_get_prgname(), nullptr);
      return true;
    }
    case PredefinedItem::hide: change_every_window(t.manager, WindowChange::hide); return true;
    case PredefinedItem::show_all: change_every_window(t.manager, WindowChange::show); return true;
    // Returning false sends quit on to MenuEvents; the final return does the same for a value
    // outside the enumerators.
    case PredefinedItem::quit: return false;
  }
  return false;
}

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<ItemAction*>(data);
  // The node is held weakly; once the page has dropped it, a click does nothing.
  auto item = a->item.lock();
  if (!item) return;
  if (item->kind == MenuKind::predefined && act(a->target, item->predefined)) return;
  // Reached for non-predefined items and for predefined ones that act leaves to the application;
  // nothing is reported if MenuEvents is gone.
  if (auto menus = a->target.menus.lock()) menus->chosen({item});
}

// Destroy notify of the signal connection: each ItemAction lives exactly as long as its handler.
void free_action(gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }

guint gtk_modifiers(const Accelerator& a) {
  guint mods = 0;
  if (a.primary) mods |= GDK_CONTROL_MASK;
  if (a.shift) mods |= GDK_SHIFT_MASK;
  if (a.alt) mods |= GDK_MOD1_MASK;
  return mods;
}

// The widget of one item; a submenu's own menu is made and filled by the caller.
GtkWidget* build_item(const MenuNodeRef& ref, const GtkMenuTarget& target, GtkAccelGroup* accel) {
  const MenuNode& node = *ref;
  // A separator has no label, shortcut or handler.
  if (node.kind == MenuKind::predefined && node.predefined == PredefinedItem::separator)
    return gtk_separator_menu_item_new();
  const std::string title = gtk_mnemonic_title(node.text);
  GtkWidget* item = nullptr;
  GtkWidget* label = nullptr;
  if (node.kind == MenuKind::check) {
    item = gtk_check_menu_item_new_with_mnemonic(title.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
  } else if (node.kind == MenuKind::icon && node.icon) {
    // GTK 3 has no image menu item that is not deprecated: a box of the image and the label.
    item = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // Without a pixbuf the box holds only the label. Both pixbufs are released here, and the image
    // widget keeps its own reference to the scaled one.
    if (GdkPixbuf* pixbuf = pixbuf_of(*node.icon)) {
      const int size = 16;
      // Always 16 by 16, whatever the icon's aspect ratio.
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
      gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(scaled), FALSE, FALSE, 0);
      g_object_unref(scaled);
      g_object_unref(pixbuf);
    }
    label = gtk_accel_label_new("");  // GTK refuses a null text and makes no label at all
    gtk_label_set_text_with_mnemonic(GTK_LABEL(label), title.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // Ties the label to the item, so it displays accelerators that are added to the item.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    item = gtk_menu_item_new_with_mnemonic(title.c_str());
  }
  // For plain and check items the label is the item's child, which lets the popup branch below set
  // the shortcut text on it.
  if (!label) label = gtk_bin_get_child(GTK_BIN(item));
  gtk_widget_set_sensitive(item, node.enabled);
  // Items that hold sub-items get no shortcut and no handler; fill_menu_shell attaches their
  // submenu.
  if (node.holds_items()) return item;
  if (node.accelerator) {
    const std::string name = accelerator_key_name(*node.accelerator);
    const guint key = gdk_keyval_from_name(name.c_str());
    const auto mods = GdkModifierType(gtk_modifiers(*node.accelerator));
    // gdk_keyval_from_name returns GDK_KEY_VoidSymbol for a name it does not know.
    if (key == GDK_KEY_VoidSymbol) {
      // Not a key that this keyboard knows: the item works from the menu alone.
    } else if (accel) {
      gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    } else if (GTK_IS_ACCEL_LABEL(label)) {
      // A popup has no group, so its label only shows the shortcut and pressing the keys does
      // nothing.
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
  }
  // The ItemAction keeps a weak copy of ref and the target; free_action deletes it when the
  // handler goes.
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ItemAction{ref, target}, free_action,
                        GConnectFlags(0));
  return item;
}

GtkWidget* new_menu(GtkAccelGroup* accel) {
  GtkWidget* menu = gtk_menu_new();
  if (accel) gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  return menu;
}

// Fills `shell` with the widgets of `top`'s items, and each submenu's menu with its own: the
// menus still to fill wait in a list rather than in calls nested per level.
void fill_menu_shell(GtkWidget* shell, const MenuNode& top, const GtkMenuTarget& target, GtkAccelGroup* accel) {
  // The list is last in, first out. For a bar with File and Edit, both items are appended to the
  // bar first, then Edit's menu is filled, then File's. Each shell still receives its own items in
  // order.
  std::vector<std::pair<GtkWidget*, const MenuNode*>> left{{shell, &top}};
  while (!left.empty()) {
    auto [widget, menu] = left.back();
    left.pop_back();
    for (const auto& ref : menu->items) {
      GtkWidget* item = build_item(ref, target, accel);
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
      if (!ref->holds_items()) continue;
      // Every submenu shares the caller's accelerator group, so all shortcuts in the tree go into
      // one group.
      GtkWidget* submenu = new_menu(accel);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
      left.emplace_back(submenu, ref.get());
    }
  }
}

}  // namespace

// An underscore goes before the mnemonic character, and each literal underscore is doubled. For
// example, text "a_b" with mnemonic 2 gives "a___b".
std::string gtk_mnemonic_title(std::string_view title) {
  MnemonicTitle split = split_mnemonic(title);
  std::string out;
  for (std::size_t i = 0; i < split.text.size(); ++i) {
    if (split.mnemonic == i) out += '_';
    out += split.text[i];
    if (split.text[i] == '_') out += '_';
  }
  return out;
}

GtkWidget* build_gtk_menu_bar(const MenuNode& root, const GtkMenuTarget& target, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  fill_menu_shell(bar, root, target, accel);
  return bar;
}

// The popup gets no accelerator group, so its shortcuts appear only as label text.
GtkWidget* build_gtk_popup_menu(const MenuNode& menu, const GtkMenuTarget& target) {
  GtkWidget* popup = new_menu(nullptr);
  fill_menu_shell(popup, menu, target, nullptr);
  return popup;
}

}  // namespace shell
