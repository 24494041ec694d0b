#pragma once
// Native dialogs, modal to a window (Window::show_dialog, shell/core/platform/windows.hpp): the file
// chooser for opening and saving, and the message box with one or two buttons. A backend shows
// them without running a nested event loop, so the window's pages keep being answered meanwhile.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace shell {

// A filter of the file chooser: a name shown to the user and the extensions it lets through
// ("png"; "*" lets every file through).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogRequest {
  enum class Mode { open_files, open_folders, save };
  Mode mode = Mode::open_files;
  bool multiple = false;  // open only
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // a folder to start in, or a file to select / name
  std::vector<FileFilter> filters;
  bool can_create_folders = false;
};

struct MessageDialogRequest {
  enum class Kind { info, warning, error };
  std::string message;
  std::optional<std::string> title;
  Kind kind = Kind::info;
  // The buttons' labels, the first the affirmative one: one button for a message, two for a
  // question.
  std::vector<std::string> buttons;
};

using DialogRequest = std::variant<FileDialogRequest, MessageDialogRequest>;

// How a dialog closed: the chosen paths (a file dialog), the index of the pressed button (a
// message dialog), or nothing when it was cancelled or dismissed.
struct DialogAnswer {
  bool cancelled = true;
  std::vector<std::string> paths;
  std::size_t button = 0;
};

// Called exactly once, on the main thread, when the dialog closes (cancelled when its window
// goes first).
using DialogDone = std::function<void(DialogAnswer)>;

// Main thread: closes the dialog if it is still open, as cancelled (its DialogDone then gets a
// cancelled answer); does nothing once it has closed.
using DialogCloser = std::function<void()>;

}  // namespace shell
