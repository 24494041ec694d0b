// The menu service without windows: items as the page holds them, all-or-none changes, and the
// refusals of bad input with nothing changed.

#include "shell/services/builtin_services.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "tests/support/fake_window.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using test_support::Answer;
using test_support::rejected;
using test_support::resolved;

// Fixture whose app is given no window manager, so commands that need a window backend are
// refused. Every call comes from the label "main" and, unless told otherwise, the document
// "doc-1". That pair is the owner key under which the service finds a page's menus and items.
class MenuService : public ::testing::Test {
 protected:
  std::shared_ptr<shell::Service> service = shell::make_menu_service();
  shell::AppHandle app = std::make_shared<shell::App>();

  // Passing "doc-2" as the document sends the call from another page, which must not reach doc-1's
  // resources.
  Answer call(std::string_view command, json args, std::string document = "doc-1") {
    return test_support::call_service(*service, command, std::move(args),
                                      test_support::Caller{app, "main", std::move(document)});
  }
  // A new item's resource id.
  std::uint64_t make(json args) {
    // The "new" command answers an object whose "rid" holds the id. On failure, the expectation is
    // recorded and 0 is returned so the test goes on.
    auto a = call("new", std::move(args));
    EXPECT_TRUE(a.ok) << a;
    return a.ok ? a.value["rid"].get<std::uint64_t>() : 0;
  }
  // Ids of the menu's direct children in order, read from the "items" answer. An item made without
  // an id is listed by its resource id as a string.
  std::vector<std::string> ids(std::uint64_t menu) {
    std::vector<std::string> out;
    auto a = call("items", {{"rid", menu}});
    EXPECT_TRUE(a.ok) << a;
    for (const auto& item : a.value) out.push_back(item["id"]);
    return out;
  }
};

// "save" goes into "file" when "file" is made. The first append, of "dark" and "save", is
// therefore refused as a whole, and "dark" does not go in either.
TEST_F(MenuService, ItemsGoInAllOrNoneAndComeBackAsThePageHoldsThem) {
  const auto save = make({{"kind", "normal"}, {"id", "save"}, {"text", "&Save"}, {"accelerator", "CmdOrCtrl+S"}});
  const auto dark = make({{"kind", "check"}, {"id", "dark"}, {"checked", true}});
  const auto sep = make({{"kind", "predefined"}, {"item", "separator"}});
  const auto file = make({{"kind", "submenu"}, {"id", "file"}, {"text", "File"}, {"items", {save}}});
  const auto bar = make({{"kind", "menu"}, {"id", "bar"}, {"items", {file}}});

  // One of the two is in a menu already: neither goes in.
  EXPECT_EQ(call("append", {{"rid", file}, {"items", {dark, save}}}),
            rejected("menu.append: the normal \"save\" is in a menu already: remove it there first"));
  // "file" still holds only "save", so "dark" was not added before the refusal.
  EXPECT_EQ(ids(file), std::vector<std::string>{"save"});
  EXPECT_EQ(call("prepend", {{"rid", file}, {"items", {dark, sep}}}), resolved(nullptr));
  // Prepend puts both items, in their given order, before "save". The separator was made without
  // an id and is listed by its resource id.
  EXPECT_EQ(ids(file), (std::vector<std::string>{"dark", std::to_string(sep), "save"}));

  // Found at any depth, the same resource the page made.
  EXPECT_EQ(call("get", {{"rid", bar}, {"id", "save"}}), resolved({{"rid", save}, {"id", "save"}, {"kind", "normal"}}));
  // An id found nowhere answers null rather than a refusal.
  EXPECT_EQ(call("get", {{"rid", bar}, {"id", "none"}}), resolved(nullptr));

  // Taken out, an item answers as the page knows it and may go elsewhere.
  EXPECT_EQ(call("remove_at", {{"rid", file}, {"position", 0}}), resolved({{"rid", dark}, {"id", "dark"}, {"kind", "check"}}));
  // "dark" was taken out of "file", so it may go into "bar", at position 1 after "file".
  EXPECT_EQ(call("insert", {{"rid", bar}, {"items", {dark}}, {"position", 1}}), resolved(nullptr));
  EXPECT_EQ(ids(bar), (std::vector<std::string>{"file", "dark"}));
  // "save" sits in "file", which sits in "bar". The get above found it at depth, but remove looks
  // only among the menu's own items and refuses.
  EXPECT_EQ(call("remove", {{"rid", bar}, {"item", save}}),
            rejected("menu.remove: the normal \"save\" is not in the menu \"bar\""));

  EXPECT_EQ(call("is_checked", {{"rid", dark}}), resolved(true));
  // The checked state set here is what is_checked reads back.
  EXPECT_EQ(call("set_checked", {{"rid", dark}, {"value", false}}), resolved(nullptr));
  EXPECT_EQ(call("is_checked", {{"rid", dark}}), resolved(false));
  EXPECT_EQ(call("set_text", {{"rid", save}, {"text", "Save &As"}}), resolved(nullptr));
  EXPECT_EQ(call("text", {{"rid", save}}), resolved("Save &As"));
  // A separator has no text and answers the empty string.
  EXPECT_EQ(call("text", {{"rid", sep}}), resolved(""));
  // This command resolves with no window backend, unlike set_as_app_menu in the next test.
  EXPECT_EQ(call("set_as_help_menu_for_nsapp", {{"rid", file}}), resolved(nullptr));
}

TEST_F(MenuService, BadInputIsRefusedWithNothingChanged) {
  const auto save = make({{"kind", "normal"}, {"id", "save"}, {"accelerator", "Ctrl+S"}});
  const auto menu = make({{"kind", "menu"}, {"id", "m"}});
  struct Case {
    std::string_view command;
    json args;
    std::string_view text;
  };
  // Refusals come in two forms. Those starting "invalid args" come from reading the arguments.
  // Those starting with the command name come from the handler's own checks.
  const Case cases[] = {
      {"new", {{"kind", "normal"}, {"accelerator", "CmdOrCtrl+Shift"}},
       "menu.new: the accelerator \"CmdOrCtrl+Shift\" does not end in a key: a letter, a digit, F1 to F24 or a "
       "named key such as Delete or PageUp"},
      {"set_accelerator", {{"rid", save}, {"accelerator", "E"}},
       "menu.set_accelerator: the accelerator \"E\" would take what the user types: a letter, a digit, Space, Plus or "
       "Minus needs CmdOrCtrl or Alt"},
      {"new", {{"kind", "radio"}},
       "invalid args `kind` for command `new`: invalid value: string \"radio\", expected one of \"menu\", \"submenu\", "
       "\"normal\", \"check\", \"icon\", \"predefined\""},
      {"new", {{"kind", "predefined"}, {"item", "print"}},
       "invalid args `item` for command `new`: invalid value: string \"print\", expected one of \"separator\", \"undo\", "
       "\"redo\", \"cut\", \"copy\", \"paste\", \"select_all\", \"minimize\", \"maximize\", \"fullscreen\", "
       "\"close_window\", \"quit\", \"about\", \"hide\", \"show_all\""},
      {"new", {{"kind", "predefined"}}, "menu.new: a predefined item needs `item`"},
      {"new", {{"kind", "normal"}, {"items", json::array()}}, "menu.new: a normal item holds no items"},
      {"new", {{"kind", "icon"}, {"icon", "x.png"}},
       "invalid args `icon` for command `new`: invalid type: string, expected an image: an Image, its resource id, or the "
       "bytes of an image file"},
      {"new", {{"kind", "submenu"}, {"items", {menu}}},
       "menu.new: the menu \"m\" cannot go into another menu: set it as a menu bar or pop it up"},
      {"append", {{"rid", save}, {"items", json::array()}}, "menu.append: a normal \"save\" holds no items"},
      {"insert", {{"rid", menu}, {"items", {save}}, {"position", 2}},
       "menu.insert: position 2 lies past the end of the menu \"m\", which holds 0 items"},
      {"set_accelerator", {{"rid", save}, {"accelerator", "Hyper+S"}},
       "menu.set_accelerator: the accelerator \"Hyper+S\": unknown modifier \"hyper\""},
      {"set_checked", {{"rid", save}, {"value", true}}, "menu.set_checked: the normal \"save\" is no check item"},
      {"set_icon", {{"rid", save}, {"icon", nullptr}}, "menu.set_icon: the normal \"save\" is no icon item"},
      {"set_as_app_menu", {{"rid", menu}}, "menu.set_as_app_menu: no window backend runs"},
      {"set_as_windows_menu_for_nsapp", {{"rid", menu}}, "menu.set_as_windows_menu_for_nsapp: the menu \"m\" is no submenu"},
      {"text", {{"rid", 999}}, "no menu is open under the resource id 999"},
  };
  // The command and its arguments are printed so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), rejected(c.text)) << c.command << " " << c.args;
  {
    // The window to pop up in is found before the command runs: with one there, the item is refused.
    struct OneWindow : shell::WindowManager {
      // Builds a fake window for any plan, under the plan's own label.
      std::expected<shell::WindowRef, std::string> build_window_impl(shell::WindowPlan plan) override {
        return std::make_shared<test_support::FakeWindow>(plan.config.label);
      }
    };
    shell::mark_main_thread();
    auto windows = std::make_shared<OneWindow>();
    app->windows = windows;
    // The window gets the label "main", the same one the calls come from.
    ASSERT_TRUE(test_support::build_windows(*windows, {"main"}));
    EXPECT_EQ(call("popup", {{"rid", save}}), rejected("menu.popup: a normal \"save\" cannot pop up: only a menu or submenu"));
    // The backend is removed again, so the checks below run as before.
    app->windows = nullptr;
  }
  // After all the refusals, "m" still holds nothing and "save" is not found in it. This shows that
  // no refused command changed anything.
  EXPECT_TRUE(ids(menu).empty());
  EXPECT_EQ(call("get", {{"rid", menu}, {"id", "save"}}), resolved(nullptr));

  // Another page's item, and one that this page closed, are not its to use.
  EXPECT_EQ(call("text", {{"rid", save}}, "doc-2"), rejected("no menu is open under the resource id " + std::to_string(save)));
  // Closing "save" under doc-1's key makes its id unknown even to doc-1. The append is then
  // refused for the item, not the menu.
  ASSERT_TRUE(app->resources->close({"main", "doc-1"}, save));
  EXPECT_EQ(call("append", {{"rid", menu}, {"items", {save}}}),
            rejected("no menu is open under the resource id " + std::to_string(save)));
}

TEST_F(MenuService, TextsAndIdsAreBoundedInBytesAndTextsHoldNoNul) {
  const std::string head = "invalid args `text` for command `";
  // text_max is exactly the text bound of 512 bytes and id_max exactly the id bound of 256 bytes.
  // Each is accepted, and one byte more is refused.
  const std::string text_max(shell::max_menu_text_bytes, 'x'), id_max(256, 'i');
  const auto item = make({{"kind", "normal"}, {"id", id_max}, {"text", text_max}});
  EXPECT_EQ(call("text", {{"rid", item}}), resolved(text_max));
  // Makes a menu holding the item in place and finds the item by the full-length id.
  EXPECT_EQ(call("get", {{"rid", make({{"kind", "menu"}, {"items", {item}}})}, {"id", id_max}}).value["rid"], item);
  EXPECT_EQ(call("set_text", {{"rid", item}, {"text", text_max}}), resolved(nullptr));
  struct Case {
    std::string_view command;
    json args;
    std::string text;
  };
  // "File\0hidden" has its NUL at index 4, reported as byte 5. A lone "\0" is reported as byte 1,
  // so positions count from 1.
  const Case cases[] = {
      {"new", {{"kind", "normal"}, {"text", text_max + "x"}},
       head + "new`: the text is 513 bytes long, longer than the bound of 512 bytes"},
      {"new", {{"kind", "submenu"}, {"text", std::string("File\0hidden", 11)}},
       head + "new`: the text holds a NUL character at byte 5, which cannot be shown"},
      {"set_text", {{"rid", item}, {"text", text_max + "x"}},
       head + "set_text`: the text is 513 bytes long, longer than the bound of 512 bytes"},
      {"set_text", {{"rid", item}, {"text", std::string("\0", 1)}},
       head + "set_text`: the text holds a NUL character at byte 1, which cannot be shown"},
      {"new", {{"kind", "normal"}, {"id", id_max + "i"}},
       "invalid args `id` for command `new`: the id is 257 bytes long, longer than the bound of 256 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), rejected(c.text)) << c.command;
  // The refused set_text calls left the text as it was.
  EXPECT_EQ(call("text", {{"rid", item}}), resolved(text_max));
}

// The bound of 10000 counts the menus and items of one page, not of the whole app.
TEST_F(MenuService, APageHasABoundedNumberOfMenusAndItems) {
  constexpr std::size_t max = 10000;
  // The default menu counts all eight of its menus and items.
  ASSERT_TRUE(call("create_default", json::object()).ok);
  // Keeps the last id, so one item can be closed below.
  std::uint64_t last = 0;
  for (std::size_t made = 8; made < max; ++made) {
    auto a = call("new", {{"kind", "normal"}});
    ASSERT_TRUE(a.ok) << made << ": " << a;
    last = a.value["rid"];
  }
  const auto full = rejected("menu.new: the page has 10000 menus and items, and may have at most 10000");
  // At the bound, a new item of any kind is refused, and create_default is refused too.
  EXPECT_EQ(call("new", {{"kind", "menu"}}), full);
  EXPECT_EQ(call("create_default", json::object()),
            rejected("menu.create_default: the page has 10000 menus and items, and may have at most 10000"));
  // Another page has its own; an item this page lets go of makes room.
  EXPECT_TRUE(call("new", {{"kind", "normal"}}, "doc-2").ok);
  // Closing one item frees exactly one place. The next new succeeds, and the one after is refused
  // again.
  ASSERT_TRUE(app->resources->close({"main", "doc-1"}, last));
  EXPECT_TRUE(call("new", {{"kind", "normal"}}).ok);
  EXPECT_EQ(call("new", {{"kind", "normal"}}), full);
}

}  // namespace
