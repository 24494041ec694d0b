#include "shell/gtk/menu_bar.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell {
namespace {

const char* editing_command(EditItemKind kind) {
  static const char* const names[] = {WEBKIT_EDITING_COMMAND_UNDO,  WEBKIT_EDITING_COMMAND_REDO,
                                      WEBKIT_EDITING_COMMAND_CUT,   WEBKIT_EDITING_COMMAND_COPY,
                                      WEBKIT_EDITING_COMMAND_PASTE, WEBKIT_EDITING_COMMAND_SELECT_ALL};
  return names[static_cast<int>(kind)];
}

// What an item acts on: the window that holds the item and the web view beside it, which both
// outlive the item.
struct MenuAction {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  EditItemKind kind;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<MenuAction*>(data);
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(a->window));
  if (a->view && (!focus || focus == GTK_WIDGET(a->view))) {
    webkit_web_view_execute_editing_command(a->view, editing_command(a->kind));
    return;
  }
  if (focus && GTK_IS_EDITABLE(focus)) {
    auto* e = GTK_EDITABLE(focus);
    switch (a->kind) {
      case EditItemKind::Cut: gtk_editable_cut_clipboard(e); break;
      case EditItemKind::Copy: gtk_editable_copy_clipboard(e); break;
      case EditItemKind::Paste: gtk_editable_paste_clipboard(e); break;
      case EditItemKind::SelectAll: gtk_editable_select_region(e, 0, -1); break;
      default: break;
    }
  }
}

void free_menu_action(gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }

guint gtk_modifiers(const Accelerator& a) {
  guint mods = 0;
  if (a.primary) mods |= GDK_CONTROL_MASK;
  if (a.shift) mods |= GDK_SHIFT_MASK;
  if (a.alt) mods |= GDK_MOD1_MASK;
  return mods;
}

}  // namespace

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

GtkWidget* build_gtk_menu_bar(const MenuBar& menu_bar, GtkWidget* window, WebKitWebView* view, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu_bar.entries) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(gtk_mnemonic_title(sub->title).c_str());
    gtk_widget_set_sensitive(top, sub->enabled);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const auto& item : sub->items) {
      GtkWidget* mi = gtk_menu_item_new_with_mnemonic(gtk_mnemonic_title(item->title).c_str());
      gtk_widget_set_sensitive(mi, item->enabled);
      if (item->accelerator.key)
        gtk_widget_add_accelerator(mi, "activate", accel, gdk_unicode_to_keyval(item->accelerator.key),
                                   GdkModifierType(gtk_modifiers(item->accelerator)), GTK_ACCEL_VISIBLE);
      g_signal_connect_data(mi, "activate", G_CALLBACK(on_menu_activate), new MenuAction{window, view, item->kind},
                            free_menu_action, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace shell
