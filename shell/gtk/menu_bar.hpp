#pragma once
// Menu trees as GTK widgets: the menu bar of a window and context menus. GTK has no menu bar of
// the whole application, so every window gets its own widgets for the same tree.

#include "shell/core/platform/menu_events.hpp"
#include "shell/core/platform/menu_tree.hpp"
#include "shell/core/platform/windows.hpp"

#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// A title in GTK's mnemonic form: "_" before the mnemonic letter, a literal "_" doubled.
std::string gtk_mnemonic_title(std::string_view title);

// What the items of a window's menus act on, and whom a chosen item is told to. The window and
// the web view outlive the widgets; the manager outlives the windows.
struct GtkMenuTarget {
  GtkWidget* window = nullptr;  // the GtkWindow
  WebKitWebView* view = nullptr;
  WindowManager* manager = nullptr;
  std::weak_ptr<MenuEvents> menus;
};

// The menu bar of `root`'s items, with their shortcuts in `accel`. An edit item acts on the
// widget with keyboard focus: the web view's editing command when it has it, the focused entry's
// own clipboard action otherwise; the window items on the window; the others are chosen items,
// told to the target's MenuEvents.
GtkWidget* build_gtk_menu_bar(const MenuNode& root, const GtkMenuTarget& target, GtkAccelGroup* accel);
// A context menu of `menu`'s items; its shortcuts are shown, not bound.
GtkWidget* build_gtk_popup_menu(const MenuNode& menu, const GtkMenuTarget& target);

}  // namespace shell
