/*
 * Shows GTK file-chooser and message dialogs, modal to a parent window, and reports the outcome
 * through a one-shot callback. One heap-allocated Shown is shared by the response and destroy
 * handlers, and whichever fires first answers. The destroy handler's closure notifier frees it.
 * The returned closer holds only a weak reference to the dialog, so calling it after the dialog is
 * gone does nothing, and closing through it answers as cancelled.
 */
#include "shell/gtk/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <memory>
#include <string>

namespace shell {
namespace {

// What a shown dialog answers with, until it is answered.
struct Shown {
  // Moved out and called by the first answer only.
  DialogDone done;
  bool file = false;
  bool answered = false;

  // The flag turns every later answer into a no-op, such as the destroy signal that follows a
  // response. Moving the callback out first leaves the record empty while the callback runs.
  void answer(DialogAnswer a) {
    if (answered) return;
    answered = true;
    auto call = std::move(done);
    call(std::move(a));
  }
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  DialogAnswer a;
  // Only an accepted file chooser or a message button with a non-negative response, its index,
  // fills the answer. Anything else, such as a negative response from closing the window, answers
  // with a default DialogAnswer.
  if (shown->file && response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) a.paths.emplace_back(static_cast<char*>(n->data));
    g_slist_free_full(names, g_free);
    // Accepting with nothing selected still counts as cancelled.
    a.cancelled = a.paths.empty();
  } else if (!shown->file && response >= 0) {
    a.cancelled = false;
    a.button = static_cast<std::size_t>(response);
  }
  // Answered before the widget goes, so that its destruction does not answer as cancelled.
  shown->answer(std::move(a));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs on every destruction, whether by the closer, by the parent through destroy-with-parent, or
// after a response; in the last case the answer is already given and this does nothing.
void on_destroy(GtkWidget*, gpointer data) { static_cast<Shown*>(data)->answer(DialogAnswer{}); }

// Runs when the destroy handler is disconnected, after the destroy signal has run, so Shown
// outlives both handlers' use of it.
void free_shown(gpointer data, GClosure*) { delete static_cast<Shown*>(data); }

// A label as GTK shows it: an underscore of the page's is not a mnemonic.
std::string literal_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    // Doubling each underscore makes "Save_As" into "Save__As", which GTK shows with one literal
    // underscore.
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// "*.png" matching any case of the letters; characters that a GTK pattern reads specially are
// taken literally.
std::string extension_pattern(const std::string& extension) {
  // Only a lone "*" matches every file. For example "png" becomes "*.[pP][nN][gG]", and "a?"
  // becomes "*.[aA][?]".
  if (extension == "*") return "*";
  std::string out = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void set_default_path(GtkFileChooser* chooser, const FileDialogRequest& r) {
  if (!r.default_path || r.default_path->empty()) return;
  const std::string& path = *r.default_path;
  const bool save = r.mode == FileDialogRequest::Mode::save;
  // A relative path can only be a suggested file name, so it is ignored unless saving.
  if (!g_path_is_absolute(path.c_str())) {
    if (save) gtk_file_chooser_set_current_name(chooser, path.c_str());
    return;
  }
  // An existing directory opens the chooser there. Otherwise saving splits the path into folder
  // and suggested name, while opening selects the file itself.
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (save) {
    gchar* folder = g_path_get_dirname(path.c_str());
    gchar* name = g_path_get_basename(path.c_str());
    gtk_file_chooser_set_current_folder(chooser, folder);
    gtk_file_chooser_set_current_name(chooser, name);
    g_free(folder);
    g_free(name);
  } else {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

GtkWidget* file_dialog(GtkWindow* parent, const FileDialogRequest& r) {
  using Mode = FileDialogRequest::Mode;
  const GtkFileChooserAction action = r.mode == Mode::save           ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : r.mode == Mode::open_folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* fallback_title = r.mode == Mode::save ? "Save" : r.mode == Mode::open_folders ? "Select Folder" : "Open";
  const char* accept = r.mode == Mode::save ? "_Save" : r.mode == Mode::open_folders ? "_Select" : "_Open";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(r.title ? r.title->c_str() : fallback_title, parent, action,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Saving always picks a single file, whatever the request asks.
  gtk_file_chooser_set_select_multiple(chooser, r.mode != Mode::save && r.multiple);
  gtk_file_chooser_set_create_folders(chooser, r.can_create_folders);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, r.mode == Mode::save);
  for (const auto& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  set_default_path(chooser, r);
  return dialog;
}

GtkWidget* message_dialog(GtkWindow* parent, const MessageDialogRequest& r) {
  using Kind = MessageDialogRequest::Kind;
  // A plain info message with more than one button is shown as a question.
  const GtkMessageType type = r.kind == Kind::warning ? GTK_MESSAGE_WARNING
                              : r.kind == Kind::error ? GTK_MESSAGE_ERROR
                              : r.buttons.size() > 1  ? GTK_MESSAGE_QUESTION
                                                      : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", r.message.c_str());
  if (r.title) gtk_window_set_title(GTK_WINDOW(dialog), r.title->c_str());
  // The affirmative button last, where GTK puts it; each answers with its index.
  for (std::size_t i = r.buttons.size(); i-- > 0;)
    gtk_dialog_add_button(GTK_DIALOG(dialog), literal_label(r.buttons[i]).c_str(), static_cast<gint>(i));
  // Enter activates the first button of the request, the one answering with index 0.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  return dialog;
}

}  // namespace

std::expected<DialogCloser, std::string> show_gtk_dialog(GtkWindow* parent, DialogRequest request, DialogDone done) {
  // With no parent the callback is never called.
  if (!parent) return std::unexpected("the window has closed");
  auto shown = std::make_unique<Shown>();
  shown->done = std::move(done);
  shown->file = std::holds_alternative<FileDialogRequest>(request);
  GtkWidget* dialog = shown->file ? file_dialog(parent, std::get<FileDialogRequest>(request))
                                  : message_dialog(parent, std::get<MessageDialogRequest>(request));
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // From here the signal handlers own Shown, and free_shown deletes it.
  Shown* state = shown.release();
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), state);
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), state, free_shown, GConnectFlags(0));
  gtk_widget_show(dialog);
  // The closer outlives the dialog: it finds it through a weak reference, and destroying it
  // answers as cancelled (on_destroy).
  std::shared_ptr<GWeakRef> weak(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  // The weak reference empties itself when the dialog is finalized, so the closer then finds
  // nothing.
  g_weak_ref_init(weak.get(), dialog);
  return DialogCloser([weak] {
    // g_weak_ref_get returns a strong reference; it keeps the widget alive through its destruction
    // and is released right after.
    if (auto* open = static_cast<GtkWidget*>(g_weak_ref_get(weak.get()))) {
      gtk_widget_destroy(open);
      g_object_unref(open);
    }
  });
}

}  // namespace shell
