// The dialog service "dialog": native open, save, message, ask and confirm dialogs, modal to the
// calling window (Window::show_dialog). A call is answered when its dialog closes; meanwhile the
// window's other calls go on. One dialog at a time per window; a dialog closes as cancelled when
// the document that asked for it goes. The paths the user picks join the file-system scope of
// the calling document (shell/services/common/picked.hpp).
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/lifetime/task_runner.hpp"
#include "shell/core/platform/windows.hpp"
#include "shell/services/common/named_window.hpp"
#include "shell/services/common/picked.hpp"
#include "shell/services/dialog/dialog_service.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace shell {
namespace {

using Kind = MessageDialogRequest::Kind;

// In the order of Kind.
constexpr std::array<std::string_view, 3> kind_names{"info", "warning", "error"};
using KindArg = Choice<Kind, choice_names<kind_names>>;

// A button's label: not empty, since a message answers with it.
struct Label {
  std::string text;
  static std::expected<Label, std::string> from_argument(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type_reason(v, "a string"));
    if (v.get_ref<const std::string&>().empty()) return std::unexpected(std::string("a button label may not be empty"));
    return Label{v.get<std::string>()};
  }
};

// An extension without a "/" ("png", "tar.gz"; "*" for every file).
struct Extension {
  std::string text;
  static std::expected<Extension, std::string> from_argument(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type_reason(v, "a string"));
    auto text = v.get<std::string>();
    if (text.empty() || text.find('/') != std::string::npos || text.find('\0') != std::string::npos)
      return std::unexpected("the extension \"" + text + "\" is not a file name's ending");
    return Extension{std::move(text)};
  }
};

struct FilterArg {
  std::string name;
  std::vector<Extension> extensions;
  static constexpr auto fields() {
    return std::tuple{field("name", &FilterArg::name), field("extensions", &FilterArg::extensions)};
  }
};

struct OpenOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::optional<std::vector<FilterArg>> filters;
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::optional<bool> can_create_directories;
  static constexpr auto fields() {
    return std::tuple{field("title", &OpenOptions::title),
                      field("defaultPath", &OpenOptions::default_path),
                      field("filters", &OpenOptions::filters),
                      field("multiple", &OpenOptions::multiple),
                      field("directory", &OpenOptions::directory),
                      field("canCreateDirectories", &OpenOptions::can_create_directories)};
  }
};
struct OpenArgs {
  std::optional<OpenOptions> options;
  static constexpr auto fields() { return std::tuple{field("options", &OpenArgs::options)}; }
};

struct SaveOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::optional<std::vector<FilterArg>> filters;
  std::optional<bool> can_create_directories;
  static constexpr auto fields() {
    return std::tuple{field("title", &SaveOptions::title), field("defaultPath", &SaveOptions::default_path),
                      field("filters", &SaveOptions::filters),
                      field("canCreateDirectories", &SaveOptions::can_create_directories)};
  }
};
struct SaveArgs {
  std::optional<SaveOptions> options;
  static constexpr auto fields() { return std::tuple{field("options", &SaveArgs::options)}; }
};

struct MessageArgs {
  std::string message;
  std::optional<std::string> title;
  std::optional<KindArg> kind;
  std::optional<Label> ok_label;
  static constexpr auto fields() {
    return std::tuple{field("message", &MessageArgs::message), field("title", &MessageArgs::title),
                      field("kind", &MessageArgs::kind), field("okLabel", &MessageArgs::ok_label)};
  }
};
struct AskArgs {
  std::string message;
  std::optional<std::string> title;
  std::optional<KindArg> kind;
  std::optional<Label> yes_label;
  std::optional<Label> no_label;
  static constexpr auto fields() {
    return std::tuple{field("message", &AskArgs::message), field("title", &AskArgs::title),
                      field("kind", &AskArgs::kind), field("yesLabel", &AskArgs::yes_label),
                      field("noLabel", &AskArgs::no_label)};
  }
};
struct ConfirmArgs {
  std::string message;
  std::optional<std::string> title;
  std::optional<KindArg> kind;
  std::optional<Label> ok_label;
  std::optional<Label> cancel_label;
  static constexpr auto fields() {
    return std::tuple{field("message", &ConfirmArgs::message), field("title", &ConfirmArgs::title),
                      field("kind", &ConfirmArgs::kind), field("okLabel", &ConfirmArgs::ok_label),
                      field("cancelLabel", &ConfirmArgs::cancel_label)};
  }
};

std::vector<FileFilter> filters_of(const std::optional<std::vector<FilterArg>>& given) {
  std::vector<FileFilter> out;
  if (!given) return out;
  for (const auto& f : *given) {
    FileFilter filter{f.name, {}};
    for (const auto& e : f.extensions) filter.extensions.push_back(e.text);
    out.push_back(std::move(filter));
  }
  return out;
}

MessageDialogRequest message_request(const std::string& message, const std::optional<std::string>& title,
                                     const std::optional<KindArg>& kind, std::vector<std::string> buttons) {
  return {message, title, kind ? kind->value : Kind::info, std::move(buttons)};
}

std::string label_or(const std::optional<Label>& label, const char* fallback) { return label ? label->text : fallback; }

// Turns how the dialog closed into the answer; may answer later, from another thread.
using Finish = std::function<void(DialogAnswer, PendingAnswer)>;

class DialogService final : public Service {
 public:
  DialogService() : Service("dialog") {}
  std::span<const CommandRow> commands() const override;

  // Shows `request` modal to the calling window; `finish` answers when it closes. The dialog is
  // the calling document's: when the document goes (its frame is removed, its page navigates or
  // reloads, its web view or window closes) nobody is left to take the choice, and the dialog
  // closes as cancelled.
  void show(PageCall& call, DialogRequest request, PendingAnswer answer, Finish finish) {
    const std::string label = call.window_label;
    auto refuse = [&](const std::string& why) {
      answer(std::unexpected("the window \"" + label + "\": " + why));
    };
    auto window = calling_window(call);
    if (!window) return answer(std::unexpected(std::move(window.error())));
    if (auto held = open_->find(label); held != open_->end()) {
      if (!held->second.document_gone.cancelled())
        return refuse("a dialog is already open there; it must close before another opens");
      // Its document has gone and its close is still queued: it closes now, so that the
      // window's next dialog does not race that queue.
      DialogCloser close = std::move(held->second.close);
      open_->erase(held);
      if (close) close();
    }
    const Cancellation document_gone = cancellation_of(call);
    if (document_gone.cancelled()) return finish(DialogAnswer{}, std::move(answer));
    const std::uint64_t id = ++*opened_;
    (*open_)[label] = Open{document_gone, {}, id};
    std::weak_ptr<Service> weak = weak_from_this();
    auto pending = std::make_shared<PendingAnswer>(std::move(answer));
    // Kept while the dialog is open: its end lets go of the watch on the document.
    auto watch = std::make_shared<std::optional<Cancellation::Subscription>>();
    auto shown = (*window)->show_dialog(std::move(request), [weak, label, id, pending, finish, watch](DialogAnswer closed) {
      if (auto self = std::static_pointer_cast<DialogService>(weak.lock())) self->forget(label, id);
      watch->reset();
      if (*pending) finish(std::move(closed), std::move(*pending));
    });
    if (!shown) {
      forget(label, id);
      (*pending)(std::unexpected("the window \"" + label + "\": " + shown.error()));
      return;
    }
    if (auto held = open_->find(label); held != open_->end() && held->second.id == id) held->second.close = *shown;
    // The document goes on whatever thread lets go of it, often inside the resource table's
    // work: the dialog closes from the main thread's queue.
    if (*pending)
      watch->emplace(document_gone.on_cancel([close = std::move(*shown)] { (void)post_to_main(close); }));
  }

 private:
  struct Open {
    Cancellation document_gone;  // of the document that asked
    DialogCloser close;
    std::uint64_t id;
  };
  void forget(const std::string& label, std::uint64_t id) {
    if (auto held = open_->find(label); held != open_->end() && held->second.id == id) open_->erase(held);
  }
  // The windows with a dialog open, and the dialogs opened so far.
  MainThreadOnly<std::map<std::string, Open, std::less<>>> open_;
  MainThreadOnly<std::uint64_t> opened_;
};

// The picked paths become grants of the calling document before the page learns them, so that
// its next call may use them. Where they really lie is read on the blocking pool.
Finish finish_with_paths(const PageCall& call, fs::PathGrant::Kind kind, bool list) {
  return [app = call.app, document = document_of(call), kind, list](DialogAnswer closed, PendingAnswer answer) {
    if (closed.cancelled || closed.paths.empty()) return answer(nlohmann::json(nullptr));
    start_blocking([app, document, kind, list, paths = std::move(closed.paths), answer = std::move(answer)]() mutable {
      for (const auto& path : paths) app->resources->add(document, std::make_shared<fs::PickedPath>(fs::picked_path(kind, path)));
      answer(list ? nlohmann::json(paths) : nlohmann::json(paths.front()));
    });
  };
}

void dialog_open(DialogService& self, PageCall& call, const OpenArgs& a, PendingAnswer answer) {
  const OpenOptions o = a.options.value_or(OpenOptions{});
  const bool folders = o.directory.value_or(false);
  const bool multiple = o.multiple.value_or(false);
  FileDialogRequest request{folders ? FileDialogRequest::Mode::open_folders : FileDialogRequest::Mode::open_files,
                            multiple, o.title, o.default_path, filters_of(o.filters),
                            o.can_create_directories.value_or(false)};
  auto finish = finish_with_paths(call, folders ? fs::PathGrant::Kind::folder : fs::PathGrant::Kind::file, multiple);
  self.show(call, std::move(request), std::move(answer), std::move(finish));
}

void dialog_save(DialogService& self, PageCall& call, const SaveArgs& a, PendingAnswer answer) {
  const SaveOptions o = a.options.value_or(SaveOptions{});
  FileDialogRequest request{FileDialogRequest::Mode::save, false, o.title, o.default_path, filters_of(o.filters),
                            o.can_create_directories.value_or(false)};
  auto finish = finish_with_paths(call, fs::PathGrant::Kind::save_target, false);
  self.show(call, std::move(request), std::move(answer), std::move(finish));
}

void dialog_message(DialogService& self, PageCall& call, const MessageArgs& a, PendingAnswer answer) {
  const std::string ok = label_or(a.ok_label, "OK");
  self.show(call, message_request(a.message, a.title, a.kind, {ok}), std::move(answer),
            [ok](DialogAnswer closed, PendingAnswer answer) {
              answer(closed.cancelled ? nlohmann::json(nullptr) : nlohmann::json(ok));
            });
}

// A question of two buttons: true for the first.
Finish yes_or_no() {
  return [](DialogAnswer closed, PendingAnswer answer) { answer(nlohmann::json(!closed.cancelled && closed.button == 0)); };
}

void dialog_ask(DialogService& self, PageCall& call, const AskArgs& a, PendingAnswer answer) {
  self.show(call, message_request(a.message, a.title, a.kind, {label_or(a.yes_label, "Yes"), label_or(a.no_label, "No")}),
            std::move(answer), yes_or_no());
}

void dialog_confirm(DialogService& self, PageCall& call, const ConfirmArgs& a, PendingAnswer answer) {
  self.show(call, message_request(a.message, a.title, a.kind, {label_or(a.ok_label, "OK"), label_or(a.cancel_label, "Cancel")}),
            std::move(answer), yes_or_no());
}

constexpr CommandRow rows[] = {
    // The page script shapes their arguments (a title or an options object).
    command<&dialog_ask>("ask", {.by_hand = true}),
    command<&dialog_confirm>("confirm", {.by_hand = true}),
    command<&dialog_message>("message", {.by_hand = true}),
    command<&dialog_open>("open", {.by_hand = true}),
    command<&dialog_save>("save", {.by_hand = true}),
};

std::span<const CommandRow> DialogService::commands() const { return rows; }

}  // namespace

std::shared_ptr<Service> make_dialog_service() { return std::make_shared<DialogService>(); }

}  // namespace shell
