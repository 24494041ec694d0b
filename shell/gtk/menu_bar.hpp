#pragma once
// The application's menu bar as GTK widgets, one per window: GTK has no menu bar of the whole
// application, so every window gets its own copy of the same menus.

#include "shell/core/menu.hpp"

#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// A title in GTK's mnemonic form: "_" before the mnemonic letter, a literal "_" doubled.
std::string gtk_mnemonic_title(std::string_view title);

// The menu bar of `window` (a GtkWindow) with its shortcuts in `accel`. An edit item acts on the
// widget with keyboard focus: the web view's editing command when `view` has it, the focused
// entry's own clipboard action otherwise.
GtkWidget* build_gtk_menu_bar(const MenuBar& menu, GtkWidget* window, WebKitWebView* view, GtkAccelGroup* accel);

}  // namespace shell
