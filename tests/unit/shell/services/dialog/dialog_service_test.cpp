// The dialog service against a window backend whose dialogs the test answers, and the paths that
// a pick lets the calling document reach through the file-system service.
#include "shell/acl/scope_value.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/services/installed_services.hpp"
#include "tests/support/recorded_call.hpp"
#include "tests/unit/src/utils/fake_windows.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using test_support::Answer;
using test_support::Caller;
using test_support::RecordedCall;
using test_support::rejected;
using test_support::resolved;

// A window whose dialogs stay open until the test answers them.
class DialogWindow : public init_test::FakeWindow {
 public:
  using FakeWindow::FakeWindow;
  // Every request the service handed to the backend, in order; its size also tells a closer
  // whether its dialog is still the latest.
  std::vector<shell::DialogRequest> shown;
  // The completion of the dialog now open, empty when none is; answer() and the closer both test
  // it.
  shell::DialogDone done;
  // When false, the backend refuses every dialog, so tests reach the service's path for a window
  // that cannot show one.
  bool shows_dialogs = true;
  int closed_early = 0;  // dialogs that the service closed before the user answered

  // done is moved out and cleared before it is called, so a dialog opened from inside the
  // completion keeps its own done instead of having it wiped afterwards.
  void answer(shell::DialogAnswer a) {
    ASSERT_TRUE(done) << "no dialog is open in " << label;
    auto d = std::move(done);
    done = nullptr;
    d(std::move(a));
  }

 protected:
  std::expected<shell::DialogCloser, std::string> show_dialog_impl(shell::DialogRequest request,
                                                                    shell::DialogDone d) override {
    // Refused before anything is recorded, so shown stays as it was.
    if (!shows_dialogs) return std::unexpected("no dialogs here");
    shown.push_back(std::move(request));
    done = std::move(d);
    // which is this request's place in shown (1 for the first); if the first dialog's closer runs
    // after a second was shown, shown.size() is 2, not 1, and it does nothing.
    const std::size_t which = shown.size();
    // Closes only the dialog that it was made for, and only while it is open.
    return shell::DialogCloser([this, which] {
      if (!done || shown.size() != which) return;
      // Answering with the cancelled answer hands the service the same completion a user's
      // dismissal would.
      ++closed_early;
      answer(cancelled_answer());
    });
  }
  // The default-made answer, the same as cancelled below.
  static shell::DialogAnswer cancelled_answer() { return {}; }
};

// Builds DialogWindows and keeps each by label, so a test reaches the window a call's dialog went
// to.
class DialogWindows : public init_test::FakeWindowManager {
 public:
  std::map<std::string, std::shared_ptr<DialogWindow>> made;

 protected:
  // A later window with the same label replaces the earlier entry in made.
  std::expected<shell::WindowRef, std::string> build_window_impl(shell::WindowPlan plan) override {
    auto w = make_window<DialogWindow>(plan.config.label);
    made[plan.config.label] = w;
    return w;
  }
};

// picked carries the chosen paths, pressed the index of the button pressed.
shell::DialogAnswer picked(std::vector<std::string> paths) { return {false, std::move(paths), 0}; }
shell::DialogAnswer pressed(std::size_t button) { return {false, {}, button}; }
const shell::DialogAnswer cancelled{};

// A request as one line, to compare what the service asked the backend for.
std::string described(const shell::DialogRequest& r) {
  // Puts a request on one line in a fixed order (mode, flags, title, path, filters, or kind,
  // message, title, buttons), e.g. "files multiple create title=Pick at=/srv [Images png JPG] [All
  // *]", so a whole request is compared as one string.
  std::ostringstream o;
  if (auto* f = std::get_if<shell::FileDialogRequest>(&r)) {
    using M = shell::FileDialogRequest::Mode;
    // Any mode other than save and open_folders prints as files.
    o << (f->mode == M::save ? "save" : f->mode == M::open_folders ? "folders" : "files")
      << (f->multiple ? " multiple" : "") << (f->can_create_folders ? " create" : "");
    if (f->title) o << " title=" << *f->title;
    if (f->default_path) o << " at=" << *f->default_path;
    for (const auto& filter : f->filters) {
      o << " [" << filter.name;
      for (const auto& e : filter.extensions) o << " " << e;
      o << "]";
    }
  } else {
    // std::get throws if the variant holds something other than a message request.
    const auto& m = std::get<shell::MessageDialogRequest>(r);
    using K = shell::MessageDialogRequest::Kind;
    // Any kind other than error and warning prints as info.
    o << (m.kind == K::error ? "error" : m.kind == K::warning ? "warning" : "info") << " " << m.message;
    if (m.title) o << " title=" << *m.title;
    for (const auto& b : m.buttons) o << " (" << b << ")";
  }
  return o.str();
}

class DialogService : public ::testing::Test {
 protected:
  // "main" and "other" are open before each test; the default Caller's calls land in "main" as
  // document "doc-1", which later tests close.
  void SetUp() override {
    app->windows = windows;
    windows->open({"main", "other"});
  }

  // Starts the call; it stays unanswered while its dialog is open.
  std::unique_ptr<RecordedCall> start(std::string_view command, json args, Caller from = {}) {
    // Only the app is filled in; the Caller's window and document stay as given.
    if (!from.app) from.app = app;
    auto recorded = std::make_unique<RecordedCall>("plugin:dialog|" + std::string(command), std::move(args), std::move(from));
    // The call is moved into the service while the RecordedCall stays to read its answers; every
    // command here must be taken.
    EXPECT_TRUE(service->handle_command(command, std::move(recorded->call))) << command;
    return recorded;
  }
  static Answer answer_of(const RecordedCall& call) {
    // value_or gives a default Answer when none came, so the comparison that follows fails instead
    // of reading an empty optional.
    auto a = call.wait_answer();
    EXPECT_TRUE(a) << "no answer";
    return a.value_or(Answer{});
  }
  // at() throws for a label never built.
  DialogWindow& window(const std::string& label) { return *windows->made.at(label); }

  shell::AppHandle app = std::make_shared<shell::App>();
  std::shared_ptr<DialogWindows> windows = std::make_shared<DialogWindows>();
  // A fresh service per test, so no open dialog carries over from another test.
  std::shared_ptr<shell::Service> service = shell::make_dialog_service();
};

TEST_F(DialogService, AsksTheBackendForTheDialogThatTheArgumentsDescribe) {
  // Each case is a command, its arguments and the request expected in the described() form;
  // defaults show as "files", "(OK)", "(Yes) (No)" and "(OK) (Cancel)".
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"open", json::object(), "files"},
      {"open",
       {{"options",
         {{"title", "Pick"},
          {"defaultPath", "/srv"},
          {"multiple", true},
          {"canCreateDirectories", true},
          {"filters", {{{"name", "Images"}, {"extensions", {"png", "JPG"}}}, {{"name", "All"}, {"extensions", {"*"}}}}}}}},
       "files multiple create title=Pick at=/srv [Images png JPG] [All *]"},
      {"open", {{"options", {{"directory", true}}}}, "folders"},
      {"save", {{"options", {{"defaultPath", "notes.txt"}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}}},
       "save at=notes.txt [Text txt]"},
      {"message", {{"message", "Done"}}, "info Done (OK)"},
      {"message", {{"message", "Disk full"}, {"title", "Oops"}, {"kind", "error"}, {"okLabel", "Got it"}},
       "error Disk full title=Oops (Got it)"},
      {"ask", {{"message", "Go?"}}, "info Go? (Yes) (No)"},
      {"ask", {{"message", "Go?"}, {"kind", "warning"}, {"yesLabel", "Go"}, {"noLabel", "Stay"}},
       "warning Go? (Go) (Stay)"},
      {"confirm", {{"message", "Sure?"}}, "info Sure? (OK) (Cancel)"},
      {"confirm", {{"message", "Sure?"}, {"okLabel", "Delete"}, {"cancelLabel", "Keep"}}, "info Sure? (Delete) (Keep)"},
  };
  for (const auto& [command, args, expected] : cases) {
    auto call = start(command, args);
    // The number of answers shows whether the call was refused instead of showing a dialog.
    ASSERT_FALSE(window("main").shown.empty()) << command << " " << args.dump() << ": " << call->answers().size();
    EXPECT_EQ(described(window("main").shown.back()), expected) << args.dump();
    // Each dialog is dismissed and its answer awaited before the next case, since the window holds
    // one dialog at a time.
    window("main").answer(cancelled);
    answer_of(*call);
  }
}

TEST_F(DialogService, RefusesBadArgumentsWithoutShowingADialog) {
  // Each refusal names the argument by its path, down to options.filters[0].extensions[0], and the
  // command.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"message", json::object(), "invalid args `message` for command `message`: command message missing required key message"},
      {"ask", {{"message", "x"}, {"kind", "loud"}},
       "invalid args `kind` for command `ask`: invalid value: string \"loud\", expected one of \"info\", \"warning\", \"error\""},
      {"confirm", {{"message", "x"}, {"okLabel", ""}},
       "invalid args `okLabel` for command `confirm`: a button label may not be empty"},
      {"open", {{"options", {{"filters", {{{"name", "Bad"}, {"extensions", {"a/b"}}}}}}}},
       "invalid args `options.filters[0].extensions[0]` for command `open`: the extension \"a/b\" is not a file name's ending"},
      {"save", {{"options", {{"title", 5}}}},
       "invalid args `options.title` for command `save`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& [command, args, expected] : cases) {
    auto call = start(command, args);
    EXPECT_EQ(answer_of(*call), rejected(expected)) << args.dump();
  }
  // No refused case reached the backend.
  EXPECT_TRUE(window("main").shown.empty());
}

TEST_F(DialogService, AnswersWithWhatTheDialogClosedWith) {
  // message resolves with the label pressed or null, ask and confirm with whether the first button
  // was pressed (false when dismissed), open and save with a path, a list when multiple, or null
  // when dismissed.
  const std::vector<std::tuple<std::string, json, shell::DialogAnswer, json>> cases = {
      {"message", {{"message", "m"}}, pressed(0), "OK"},
      {"message", {{"message", "m"}, {"okLabel", "Fine"}}, pressed(0), "Fine"},
      {"message", {{"message", "m"}}, cancelled, nullptr},
      {"ask", {{"message", "q"}}, pressed(0), true},
      {"ask", {{"message", "q"}}, pressed(1), false},
      {"ask", {{"message", "q"}}, cancelled, false},
      {"confirm", {{"message", "q"}}, pressed(0), true},
      {"confirm", {{"message", "q"}}, pressed(1), false},
      {"confirm", {{"message", "q"}}, cancelled, false},
      {"open", json::object(), cancelled, nullptr},
      {"open", json::object(), picked({"/tmp/a"}), "/tmp/a"},
      {"open", {{"options", {{"multiple", true}}}}, picked({"/tmp/a", "/tmp/b"}), json({"/tmp/a", "/tmp/b"})},
      {"open", {{"options", {{"multiple", true}}}}, cancelled, nullptr},
      {"save", json::object(), picked({"/tmp/new.txt"}), "/tmp/new.txt"},
      {"save", json::object(), cancelled, nullptr},
  };
  for (const auto& [command, args, closed, expected] : cases) {
    auto call = start(command, args);
    // The call stays unanswered until the dialog closes.
    EXPECT_TRUE(call->answers().empty()) << command << ": answered before the dialog closed";
    window("main").answer(closed);
    EXPECT_EQ(answer_of(*call), resolved(expected)) << command << " " << args.dump();
  }
}

TEST_F(DialogService, AllowsOneDialogAtATimeInAWindow) {
  // first stays open, so second in the same window is refused at once.
  auto first = start("ask", {{"message", "first"}});
  auto second = start("message", {{"message", "second"}});
  EXPECT_EQ(answer_of(*second), rejected("dialog.message: the window \"main\": a dialog is already open there; it "
                                         "must close before another opens"));
  // Another window has its own.
  auto elsewhere = start("confirm", {{"message", "there"}}, Caller{app, "other", "doc-2"});
  // "other" has no dialog open, so its own shows.
  EXPECT_EQ(window("other").shown.size(), 1u);
  window("other").answer(pressed(0));
  EXPECT_EQ(answer_of(*elsewhere), resolved(true));

  // Once first is answered, "main" takes a new dialog; shown holds two, since the refused second
  // was never shown.
  window("main").answer(pressed(0));
  EXPECT_EQ(answer_of(*first), resolved(true));
  auto third = start("message", {{"message", "third"}});
  EXPECT_EQ(window("main").shown.size(), 2u);
  window("main").answer(pressed(0));
  EXPECT_EQ(answer_of(*third), resolved("OK"));
}

TEST_F(DialogService, RefusesWhereNoDialogCanBeShown) {
  // No window was opened under this label.
  auto nowhere = start("message", {{"message", "m"}}, Caller{app, "gone", "doc-3"});
  EXPECT_EQ(answer_of(*nowhere), rejected("dialog.message: no window is labelled \"gone\""));
  // The backend refuses, and the service passes on its text.
  window("main").shows_dialogs = false;
  for (int i = 0; i < 2; ++i) {  // a refusal leaves no dialog counted as open
    auto call = start("ask", {{"message", "q"}});
    EXPECT_EQ(answer_of(*call), rejected("dialog.ask: the window \"main\": no dialogs here"));
  }
}

// A dialog belongs to the document that asked for it: when that document goes, in whichever way,
// the dialog closes and the call is answered as cancelled; other documents' dialogs stay.
TEST_F(DialogService, ADialogClosesAsCancelledWhenItsDocumentGoes) {
  // Each case is a description, what it does to the app's resources, and whether the dialog in
  // "other" goes too.
  struct Case {
    const char* how;
    std::function<void(shell::App&)> go;
    bool others_go_too;
  };
  const Case cases[] = {
      {"its frame is removed, or its page navigates", [](shell::App& a) { a.resources->close_document("main", "doc-1"); }, false},
      {"its web view's main frame loads a new page", [](shell::App& a) { a.resources->close_webview("main"); }, false},
      {"the application ends", [](shell::App& a) { a.resources->close_all(); }, true},
  };
  const std::vector<std::pair<std::string, json>> dialogs = {
      {"confirm", false}, {"ask", false}, {"message", nullptr}, {"open", nullptr}, {"save", nullptr}};
  // closed_early never resets on "main", so the expected count runs on across all cases.
  int closed = 0;
  for (const auto& [how, go, others_go_too] : cases) {
    for (const auto& [command, cancelled_value] : dialogs) {
      // File dialogs take no message; the others need one.
      const json args = command == "open" || command == "save" ? json::object() : json{{"message", "m"}};
      auto call = start(command, args);
      // A dialog of another document in "other", which must survive unless the whole application
      // ends.
      auto elsewhere = start("confirm", {{"message", "stay"}}, Caller{app, "other", "doc-other"});
      go(*app);
      EXPECT_TRUE(call->answers().empty()) << how << ": closed from the main thread's queue, not inside the table";
      // The close was queued; running the main queue performs it.
      shell::run_main_queue();
      EXPECT_EQ(answer_of(*call), resolved(cancelled_value)) << how << " " << command;
      EXPECT_FALSE(window("main").done) << how << " " << command << ": the dialog is still open";
      EXPECT_EQ(window("main").closed_early, ++closed);
      if (others_go_too) {
        // The application ending closes it too, and a dismissed confirm resolves false.
        EXPECT_EQ(answer_of(*elsewhere), resolved(false));
      } else {
        EXPECT_TRUE(elsewhere->answers().empty()) << how << ": another document's dialog closed";
        // Answered so the next round can open a dialog in "other".
        window("other").answer(pressed(0));
        EXPECT_EQ(answer_of(*elsewhere), resolved(true));
      }
      // The window takes a new dialog from a live document.
      auto next = start("message", {{"message", "next"}}, Caller{app, "main", "doc-next"});
      window("main").answer(pressed(0));
      EXPECT_EQ(answer_of(*next), resolved("OK")) << how << " " << command;
    }
  }
}

// A page removes the frame whose dialog is open and asks at once: its call may come before the
// queued close has run, and still gets the window's dialog.
TEST_F(DialogService, TheNextDialogNeedNotWaitForTheQueuedCloseOfOneWhoseDocumentWent) {
  auto from_frame = start("confirm", {{"message", "frame"}}, Caller{app, "main", "doc-frame"});
  // The frame's close is only queued here.
  app->resources->close_document("main", "doc-frame");
  // Starting this closes the frame's dialog through its closer (shown.size() is still 1,
  // matching), which answers the frame's call as dismissed, then shows the page's dialog.
  auto page = start("message", {{"message", "page"}}, Caller{app, "main", "doc-page"});
  EXPECT_EQ(answer_of(*from_frame), resolved(false));
  EXPECT_EQ(window("main").shown.size(), 2u);
  shell::run_main_queue();  // the late close finds the frame's dialog gone and leaves the page's
  ASSERT_TRUE(window("main").done) << "the page's dialog was closed";
  window("main").answer(pressed(0));
  EXPECT_EQ(answer_of(*page), resolved("OK"));
  // One early close only: the queued one found shown.size() 2 against its 1 and did nothing.
  EXPECT_EQ(window("main").closed_early, 1);
}

TEST_F(DialogService, ADocumentThatHasGoneGetsNoDialogAndAnAnsweredDialogIsLeftAlone) {
  // A call that was on its way when its document went: answered as cancelled, nothing shown.
  test_support::RecordedCall late("plugin:dialog|confirm", json{{"message", "late"}}, Caller{app, "main", "doc-late"});
  // The document goes before the call reaches the service.
  app->resources->close_document("main", "doc-late");
  // The service still takes the command and answers it without asking the backend.
  ASSERT_TRUE(service->handle_command("confirm", std::move(late.call)));
  EXPECT_EQ(answer_of(late), resolved(false));
  EXPECT_TRUE(window("main").shown.empty());

  auto answered = start("ask", {{"message", "q"}});
  window("main").answer(pressed(0));
  EXPECT_EQ(answer_of(*answered), resolved(true));
  // Its dialog was already answered, so closing the document finds nothing open and counts no
  // early close.
  app->resources->close_document("main", "doc-1");
  shell::run_main_queue();
  EXPECT_EQ(window("main").closed_early, 0);
}

// Picks against the file-system service: a private home whose data folder is the service's
// scope, and files outside it that only a pick reaches.
class PickGrants : public DialogService {
 protected:
  // HOME and XDG_DATA_HOME point into the temporary home and the identifier names the folder made
  // for it, so the application's data folder lies there, where no pick is needed.
  void SetUp() override {
    DialogService::SetUp();
    home = stdfs::path(::testing::TempDir()) / ("pick-grants-" + std::to_string(::getpid()));
    stdfs::remove_all(home);
    stdfs::create_directories(home / "data" / "pick-test");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    app->identifier = "pick-test";
    picks = (home / "picks").string();
    stdfs::create_directories(picks + "/folder/sub");
    // Each file holds its own relative name, so a read shows which file was reached.
    for (const auto* name : {"chosen.txt", "neighbour.txt", "secret.txt", "folder/inner.txt", "folder/sub/deep.txt"})
      std::ofstream(picks + "/" + name) << name;
    // A link inside the folder that leads to a file beside it.
    stdfs::create_symlink(picks + "/neighbour.txt", picks + "/folder/out");
    // The scope allows the data folder and denies secret.txt, a refusal that no pick may overcome.
    scope.allow.push_back(shell::ScopeValue::single_entry("path", "$APPDATA/**"));
    scope.deny.push_back(shell::ScopeValue::single_entry("path", picks + "/secret.txt"));
  }
  void TearDown() override { stdfs::remove_all(home); }

  // Opens `command`'s dialog from `from` and picks `paths` in it.
  void pick(std::string_view command, json args, std::vector<std::string> paths, Caller from = {}) {
    auto call = start(command, std::move(args), from);
    // The dialog is answered in the window the Caller names.
    window(from.webview).answer(picked(std::move(paths)));
    // Only that the pick succeeded is checked; its value is tested elsewhere.
    EXPECT_TRUE(answer_of(*call).ok);
  }
  Answer fs(std::string_view command, json args, Caller from = {}) {
    if (!from.app) from.app = app;
    RecordedCall recorded("plugin:fs|" + std::string(command), std::move(args), std::move(from));
    recorded.call.service_wide_scope = &scope;
    EXPECT_TRUE(fs_service->handle_command(command, std::move(recorded.call)));
    return answer_of(recorded);
  }
  Answer read(const std::string& path, Caller from = {}) { return fs("read_text_file", {{"path", path}}, from); }
  Answer write(const std::string& path, Caller from = {}) {
    return fs("write_text_file", {{"path", path}, {"data", "written"}}, from);
  }
  // The refusal of `command` ("fs.<command>: ..."), a read unless it says otherwise.
  static std::string outside(const std::string& path, std::string_view command = "read_text_file") {
    // Matches the service's refusal text exactly.
    return "fs." + std::string(command) + ": the path \"" + path + "\" is outside the allowed scope of the file-system service";
  }

  stdfs::path home;
  std::string picks;
  shell::Scope scope;
  // Made apart from the dialog service, yet it sees the picks that service recorded.
  std::shared_ptr<shell::Service> fs_service = shell::make_fs_service();
};

TEST_F(PickGrants, AFileChosenInOpenMayBeReadAndNothingElse) {
  const std::string chosen = picks + "/chosen.txt", neighbour = picks + "/neighbour.txt";
  // Before the pick the file lies outside the scope.
  EXPECT_EQ(read(chosen), rejected(outside(chosen)));
  pick("open", json::object(), {chosen});
  EXPECT_EQ(read(chosen), resolved("chosen.txt"));
  EXPECT_EQ(fs("exists", {{"path", chosen}}), resolved(true));
  EXPECT_EQ(read(neighbour), rejected(outside(neighbour)));
  // A pick in open grants reading only: writing and removing stay refused.
  EXPECT_EQ(write(chosen), rejected(outside(chosen, "write_text_file")));
  EXPECT_EQ(fs("remove", {{"path", chosen}}), rejected(outside(chosen, "remove")));
  // Another document, in the same window or after the page has gone, holds no pick.
  EXPECT_EQ(read(chosen, Caller{app, "main", "doc-other-frame"}), rejected(outside(chosen)));
  // When the document goes, its picks go with it.
  app->resources->close_document("main", "doc-1");
  EXPECT_EQ(read(chosen), rejected(outside(chosen)));
}

TEST_F(PickGrants, AFolderChosenInOpenMayBeListedAndReadBelowButNotLeft) {
  const std::string folder = picks + "/folder";
  pick("open", {{"options", {{"directory", true}}}}, {folder});
  // A picked folder may be listed and read at any depth below it.
  EXPECT_TRUE(fs("read_dir", {{"path", folder}}).ok);
  EXPECT_EQ(read(folder + "/sub/deep.txt"), resolved("folder/sub/deep.txt"));
  // ".." is worked out, and the result lies outside the folder.
  EXPECT_EQ(read(folder + "/../neighbour.txt"), rejected(outside(folder + "/../neighbour.txt")));
  // The link leads out of the picked folder, and the refusal names where it leads.
  EXPECT_EQ(read(folder + "/out"), rejected("fs.read_text_file: the path \"" + folder + "/out\" leads to \"" + picks +
                                            "/neighbour.txt\", which is outside the allowed scope of the file-system service"));
  EXPECT_EQ(read(picks + "/folder-twin"), rejected(outside(picks + "/folder-twin")));  // a name that only begins alike
  // Writing below a folder picked in open is refused, and nothing is created.
  EXPECT_EQ(write(folder + "/new.txt"), rejected(outside(folder + "/new.txt", "write_text_file")));
  EXPECT_FALSE(stdfs::exists(folder + "/new.txt"));
}

TEST_F(PickGrants, APathChosenInSaveMayBeWrittenAndReplaced) {
  const std::string target = picks + "/saved.txt";
  pick("save", json::object(), {target});
  // A pick in save grants writing, once and again, the second replacing the first.
  EXPECT_EQ(write(target), resolved(nullptr));
  EXPECT_EQ(fs("write_text_file", {{"path", target}, {"data", "again"}}), resolved(nullptr));
  std::stringstream content;
  content << std::ifstream(target).rdbuf();
  EXPECT_EQ(content.str(), "again");
  // A save pick does not grant reading, nor any other path.
  EXPECT_EQ(read(target), rejected(outside(target)));
  EXPECT_EQ(write(picks + "/other.txt"), rejected(outside(picks + "/other.txt", "write_text_file")));
  // Nothing beside it but the file itself: no temporary file left over.
  std::vector<std::string> names;
  // The folder's listing shows the write left nothing behind but the file.
  for (const auto& e : stdfs::directory_iterator(picks)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"chosen.txt", "folder", "neighbour.txt", "saved.txt", "secret.txt"}));
}

TEST_F(PickGrants, TheScopesDenyValuesStillWin) {
  const std::string secret = picks + "/secret.txt";
  pick("open", json::object(), {secret});
  // The deny value beats the pick of the file itself.
  EXPECT_EQ(read(secret), rejected(outside(secret)));
  // Picking the whole folder grants its other files, but secret.txt stays denied.
  pick("open", {{"options", {{"directory", true}}}}, {picks});
  EXPECT_EQ(read(picks + "/neighbour.txt"), resolved("neighbour.txt"));
  EXPECT_EQ(read(secret), rejected(outside(secret)));
}

TEST_F(PickGrants, APickThroughALinkedFolderReachesWhereItLeads) {
  const std::string link = home.string() + "/linked";
  // A link in the home that leads to the picks' folder.
  stdfs::create_directory_symlink(picks + "/folder", link);
  pick("open", {{"options", {{"directory", true}}}}, {link});
  // The pick reaches the folder the link leads to, and nothing beside it.
  EXPECT_EQ(read(link + "/inner.txt"), resolved("folder/inner.txt"));
  EXPECT_EQ(read(picks + "/neighbour.txt"), rejected(outside(picks + "/neighbour.txt")));
}

}  // namespace
