#pragma once
// The native dialogs of a GTK window: GtkFileChooserDialog and GtkMessageDialog, modal to the
// window and shown without a nested main loop; the answer comes from their "response" signal.

#include "shell/core/platform/dialogs.hpp"
#include "shell/core/platform/windows.hpp"

typedef struct _GtkWindow GtkWindow;

namespace shell {

// Main thread. `done` is called once: when the user answers or dismisses the dialog, or, as
// cancelled, when the dialog goes with its parent or through the closer that this returns.
std::expected<DialogCloser, std::string> show_gtk_dialog(GtkWindow* parent, DialogRequest request, DialogDone done);

}  // namespace shell
