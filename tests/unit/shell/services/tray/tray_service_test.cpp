// The tray service with a panel of the test's own: what the icon shows, icons that outlive their
// page, what the user does reaching the page as events, and the refusals of bad input.

#include "shell/core/calls/events.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/platform/menu_events.hpp"
#include "shell/core/platform/tray.hpp"
#include "shell/services/menu/menu_service.hpp"
#include "shell/services/tray/tray_service.hpp"
#include "shell/services/builtin_services.hpp"
#include "shell/services/tray/tray_bounds.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using test_support::Answer;
using test_support::rejected;
using test_support::resolved;

// Shows nothing: keeps what it was given and answers at once, or refuses with `refusal`.
struct FakeIcon : shell::TrayIcon {
  shell::TrayLook look;
  bool removed = false;
  int updates = 0;
  void update(const shell::TrayLook& l) override {
    look = l;
    ++updates;
  }
  void remove() override { removed = true; }
};

struct FakeHost : shell::TrayHost {
  std::vector<std::shared_ptr<FakeIcon>> icons;
  std::vector<shell::TrayActions> actions;
  std::string refusal;
  void add(const shell::TrayLook& look, shell::TrayActions on_action, shell::TrayReady ready) override {
    if (!refusal.empty()) return ready(std::unexpected(refusal));
    auto icon = std::make_shared<FakeIcon>();
    icon->look = look;
    icons.push_back(icon);
    actions.push_back(std::move(on_action));
    ready(std::shared_ptr<shell::TrayIcon>(icon));
  }
  bool shows_icon() const override { return false; }
};

class TrayService : public ::testing::Test {
 protected:
  void SetUp() override {
    app->trays = host;
    shell::mark_main_thread();
    app->events = std::make_shared<shell::EventBroadcaster>();
    // The web view's page of the moment listens; what reaches it is recorded.
    app->events->attach_webview("main", [this](std::string script) { heard.push_back(std::move(script)); });
    for (const char* name : {"tray://event", "menu://click"}) ASSERT_TRUE(app->events->listen_page("main", "main", name, 7));
    ASSERT_TRUE(service->initialise(app));
    ASSERT_TRUE(menus->initialise(app));  // it hears the items chosen in every menu, an icon's too
  }
  // The events delivered since the last look.
  std::vector<std::string> delivered() {
    shell::run_main_queue();
    return std::exchange(heard, {});
  }
  Answer call(std::string_view command, json args, std::string document = "doc-1") {
    return test_support::call_service(*service, command, std::move(args),
                                      test_support::Caller{app, "main", std::move(document)});
  }
  // A call from a page at `address`, in a document of its own.
  Answer call_from(std::string address, std::string_view command, json args, std::string document) {
    test_support::RecordedCall recorded("plugin:tray|" + std::string(command), std::move(args),
                                        test_support::Caller{app, "main", std::move(document)});
    recorded.call.local_page = false;
    recorded.call.page_address = std::move(address);
    EXPECT_TRUE(service->handle_command(command, std::move(recorded.call))) << command;
    return recorded.wait_answer().value_or(Answer{});
  }
  Answer call_menu(json args, std::string_view command = "new") {
    return test_support::call_service(*menus, command, std::move(args), test_support::Caller{app, "main", "doc-1"});
  }

  std::shared_ptr<shell::Service> service = shell::make_tray_service();
  std::shared_ptr<shell::Service> menus = shell::make_menu_service();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  shell::AppHandle app = std::make_shared<shell::App>();
  std::vector<std::string> heard;
};

TEST_F(TrayService, IconShowsWhatThePageSetsAndOutlivesItsPageUntilRemoved) {
  auto mute = call_menu({{"kind", "check"}, {"id", "mute"}, {"text", "Mute"}});
  ASSERT_TRUE(mute.ok) << mute;
  auto menu = call_menu({{"kind", "menu"}, {"items", {mute.value["rid"]}}});
  ASSERT_TRUE(menu.ok) << menu;

  auto made = call("new", {{"id", "main"}, {"tooltip", "Hi"}, {"menu", menu.value["rid"]}, {"menuOnLeftClick", false}});
  ASSERT_TRUE(made.ok) << made;
  const auto rid = made.value["rid"];
  EXPECT_EQ(made.value["id"], "main");
  ASSERT_EQ(host->icons.size(), 1u);
  auto& icon = *host->icons[0];
  EXPECT_EQ(icon.look.tooltip, "Hi");
  EXPECT_FALSE(icon.look.menu_on_left_click);
  ASSERT_NE(icon.look.menu, nullptr);

  EXPECT_EQ(call("set_title", {{"rid", rid}, {"title", "Player"}}), resolved(nullptr));
  EXPECT_EQ(call("set_visible", {{"rid", rid}, {"visible", false}}), resolved(nullptr));
  EXPECT_EQ(call("set_tooltip", {{"rid", rid}, {"tooltip", nullptr}}), resolved(nullptr));
  EXPECT_EQ(call("set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}), resolved(nullptr));
  EXPECT_EQ(icon.look.title, "Player");
  EXPECT_FALSE(icon.look.visible);
  EXPECT_EQ(icon.look.tooltip, "");

  // What the user does goes to the web view's page, named by the icon's id; a check item toggles.
  host->actions[0]({.kind = shell::TrayAction::Kind::activate, .x = 5, .y = 6});
  host->actions[0]({.kind = shell::TrayAction::Kind::menu_item, .item = icon.look.menu->items[0]});
  auto events = delivered();
  ASSERT_EQ(events.size(), 2u);
  const json click = {{"id", "main"}, {"type", "Click"}, {"button", "Left"}, {"buttonState", "Up"}, {"position", {{"x", 5}, {"y", 6}}}};
  EXPECT_NE(events[0].find("\"tray://event\""), std::string::npos) << events[0];
  EXPECT_NE(events[0].find(json(click.dump()).dump()), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("\"menu://click\""), std::string::npos) << events[1];
  EXPECT_NE(events[1].find(json(json{{"id", "mute"}}.dump()).dump()), std::string::npos) << events[1];
  EXPECT_TRUE(icon.look.menu->items[0]->checked);

  // A change that the page makes to the menu reaches the panel.
  const int before = icon.updates;
  EXPECT_EQ(call_menu({{"rid", mute.value["rid"]}, {"text", "Silent"}}, "set_text"), resolved(nullptr));
  EXPECT_EQ(icon.updates, before + 1);

  // The next page of the web view finds the same icon; a removed one is gone for every page.
  EXPECT_EQ(call("get_by_id", {{"id", "main"}}, "doc-2"), resolved({{"rid", rid}, {"id", "main"}}));
  EXPECT_EQ(call("new", {{"id", "main"}}, "doc-2"), rejected("tray.new: a tray icon with the id \"main\" exists already"));
  EXPECT_EQ(call("remove_by_id", {{"id", "main"}}, "doc-2"), resolved(nullptr));
  EXPECT_TRUE(icon.removed);
  EXPECT_EQ(call("set_title", {{"rid", rid}, {"title", "x"}}), rejected("tray.set_title: the tray icon \"main\" was removed"));
  EXPECT_EQ(call("get_by_id", {{"id", "main"}}), resolved(nullptr));
  host->actions[0]({.kind = shell::TrayAction::Kind::activate});
  EXPECT_TRUE(delivered().empty());
  // The id is free again.
  EXPECT_TRUE(call("new", {{"id", "main"}}).ok);
}


// An icon hears that its menu changed from the shell's own notification, whoever changed it: a
// page, or the user choosing a check item in the same menu shown as a window's menu bar. An
// event, sent by whomever, is no way to make it redraw; nor does another menu's change.
TEST_F(TrayService, AnIconHearsOfItsMenusChangesFromTheShellNotFromAnEvent) {
  auto mute = call_menu({{"kind", "check"}, {"id", "mute"}, {"text", "Mute"}});
  auto off = call_menu({{"kind", "normal"}, {"id", "off"}, {"enabled", false}});
  auto sub = call_menu({{"kind", "submenu"}, {"id", "sub"}, {"items", {mute.value["rid"]}}});
  auto menu = call_menu({{"kind", "menu"}, {"items", {sub.value["rid"], off.value["rid"]}}});
  auto other = call_menu({{"kind", "menu"}});
  ASSERT_TRUE(menu.ok && other.ok) << menu << other;
  // One icon shows the submenu, a part of the tree; another an unrelated menu.
  ASSERT_TRUE(call("new", {{"id", "a"}, {"menu", sub.value["rid"]}}).ok);
  ASSERT_TRUE(call("new", {{"id", "b"}, {"menu", other.value["rid"]}}).ok);
  ASSERT_EQ(host->icons.size(), 2u);
  auto& shows = *host->icons[0];
  auto& unrelated = *host->icons[1];
  const shell::MenuNodeRef item = shows.look.menu->items[0];
  const shell::MenuNodeRef disabled = menu_root(*item).items[1];
  int a = shows.updates, b = unrelated.updates;

  // Chosen where a window shows the tree: the item toggles and the icon redraws.
  menu_events(*app)->chosen({item});
  EXPECT_TRUE(item->checked);
  EXPECT_EQ(shows.updates, ++a);
  EXPECT_EQ(unrelated.updates, b);
  (void)delivered();
  // A page's change anywhere in the tree.
  EXPECT_EQ(call_menu({{"rid", off.value["rid"]}, {"text", "Off"}}, "set_text"), resolved(nullptr));
  EXPECT_EQ(shows.updates, ++a);
  EXPECT_EQ(unrelated.updates, b);
  // A disabled item is no choice, wherever it is shown: nothing toggles, redraws or is heard.
  host->actions[0]({.kind = shell::TrayAction::Kind::menu_item, .item = disabled});
  EXPECT_EQ(shows.updates, a);
  EXPECT_TRUE(delivered().empty());

  // The event that once made the icons redraw is an event like any other now.
  ASSERT_TRUE(app->events->emit(shell::EventTarget{shell::EventTarget::Kind::app, {}, {}}, "menu://changed", "null"));
  ASSERT_TRUE(app->events->emit(shell::EventTarget{}, "menu://changed", "null"));
  shell::run_main_queue();
  EXPECT_EQ(shows.updates, a);
  EXPECT_EQ(unrelated.updates, b);
}
TEST_F(TrayService, BadInputAndAPanelThatRefusesAreClearTexts) {
  auto made = call("new", {{"id", "a"}});
  ASSERT_TRUE(made.ok) << made;
  const auto rid = made.value["rid"];
  auto item = call_menu({{"kind", "normal"}, {"id", "x"}});
  struct Case {
    std::string_view command;
    json args;
    std::string text;
    std::string document = "doc-1";
  };
  const Case cases[] = {
      {"new", {{"icon", "x.png"}},
       "invalid args `icon` for command `new`: invalid type: string, expected an image: an Image, its resource id, or the "
       "bytes of an image file"},
      {"new", {{"menu", item.value["rid"]}}, "tray.new: the normal \"x\" holds no items"},
      {"set_tooltip", {{"rid", rid}, {"tooltip", "t"}}, "no tray is open under the resource id " + rid.dump(), "doc-2"},
      {"set_visible", {{"rid", 999}, {"visible", true}}, "no tray is open under the resource id 999"},
      {"remove_by_id", {{"id", "none"}}, "tray.remove_by_id: no tray icon has the id \"none\""},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args, c.document), rejected(c.text)) << c.command << " " << c.args;

  host->refusal = "the tray icon cannot be shown: no session bus: gone";
  EXPECT_EQ(call("new", {{"id", "b"}}), rejected("tray.new: the tray icon cannot be shown: no session bus: gone"));
  host->refusal.clear();
  EXPECT_TRUE(call("new", {{"id", "b"}}).ok);  // a refused id stays free

  app->trays = nullptr;
  EXPECT_EQ(call("new", {{"id", "c"}}), rejected("tray.new: this system shows no tray icons"));
}

TEST_F(TrayService, TheNumberOfIconsIsBoundedAndARemovedOneMakesRoom) {
  for (std::size_t i = 0; i < shell::max_tray_icons; ++i) ASSERT_TRUE(call("new", {{"id", std::to_string(i)}}).ok) << i;
  EXPECT_EQ(call("new", {{"id", "one more"}}, "doc-2"),
            rejected("tray.new: the application has 128 tray icons already, as many as it may have"));
  EXPECT_EQ(host->icons.size(), shell::max_tray_icons);  // the refused one never reached the panel
  EXPECT_EQ(call("remove_by_id", {{"id", "0"}}), resolved(nullptr));
  EXPECT_TRUE(call("new", {{"id", "one more"}}).ok);
}

// Ids, tooltips and titles up to their bound in bytes are taken whole; one byte more, or a NUL,
// at which the panel would cut the text short, is refused before anything changes.
TEST_F(TrayService, TextsAreBoundedAndHoldNoNul) {
  const std::string id(shell::max_tray_id_bytes, 'i'), tooltip(shell::max_tray_tooltip_bytes, 't'),
      title(shell::max_tray_title_bytes, 'T');
  auto made = call("new", {{"id", id}, {"tooltip", tooltip}, {"title", title}});
  ASSERT_TRUE(made.ok) << made;
  const auto rid = made.value["rid"];
  EXPECT_EQ(call("set_tooltip", {{"rid", rid}, {"tooltip", tooltip}}), resolved(nullptr));
  EXPECT_EQ(call("set_title", {{"rid", rid}, {"title", title}}), resolved(nullptr));
  EXPECT_EQ(call("get_by_id", {{"id", id}}), resolved({{"rid", rid}, {"id", id}}));

  auto longer = [](std::size_t bound) {
    return "the text is " + std::to_string(bound + 1) + " bytes long, longer than the bound of " + std::to_string(bound) +
           " bytes";
  };
  const std::string nul = "the text holds a NUL character at byte 2, which cannot be shown";
  struct Case {
    std::string_view command, key;
    json args;
    std::string reason;
  };
  const Case cases[] = {
      {"new", "id", {{"id", id + "i"}}, longer(shell::max_tray_id_bytes)},
      {"new", "tooltip", {{"tooltip", tooltip + "t"}}, longer(shell::max_tray_tooltip_bytes)},
      {"new", "title", {{"title", title + "T"}}, longer(shell::max_tray_title_bytes)},
      {"new", "title", {{"title", std::string("a\0b", 3)}}, nul},
      {"set_tooltip", "tooltip", {{"rid", rid}, {"tooltip", tooltip + "t"}}, longer(shell::max_tray_tooltip_bytes)},
      {"set_tooltip", "tooltip", {{"rid", rid}, {"tooltip", std::string("a\0b", 3)}}, nul},
      {"set_title", "title", {{"rid", rid}, {"title", title + "T"}}, longer(shell::max_tray_title_bytes)},
      {"set_title", "title", {{"rid", rid}, {"title", std::string("a\0b", 3)}}, nul},
      {"get_by_id", "id", {{"id", id + "i"}}, longer(shell::max_tray_id_bytes)},
      {"remove_by_id", "id", {{"id", std::string("a\0b", 3)}}, nul},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.command, c.args),
              rejected("invalid args `" + std::string(c.key) + "` for command `" + std::string(c.command) + "`: " + c.reason))
        << c.command << " " << c.key;
  ASSERT_EQ(host->icons.size(), 1u);
  EXPECT_EQ(host->icons[0]->look.tooltip, tooltip);
  EXPECT_EQ(host->icons[0]->look.title, title);
}

// An icon belongs to the origin of the page that made it: another origin's pages (a frame of the
// site's page among them) neither find it nor remove it; the site's next page does.
TEST_F(TrayService, OnlyPagesOfTheOriginThatMadeAnIconReachIt) {
  auto made = call_from("https://site.test/player", "new", {{"id", "main"}}, "site-1");
  ASSERT_TRUE(made.ok) << made;
  for (const char* other : {"https://ads.test/frame.html", "http://site.test/player", "https://site.test:8443/",
                            "file:///tmp/page.html", "about:blank"}) {
    EXPECT_EQ(call_from(other, "get_by_id", {{"id", "main"}}, "other"), resolved(nullptr)) << other;
    EXPECT_EQ(call_from(other, "remove_by_id", {{"id", "main"}}, "other"),
              rejected("tray.remove_by_id: the tray icon \"main\" belongs to a page of another origin"))
        << other;
  }
  EXPECT_FALSE(host->icons[0]->removed);
  EXPECT_EQ(call_from("https://site.test/next?x#y", "get_by_id", {{"id", "main"}}, "site-2"),
            resolved({{"rid", made.value["rid"]}, {"id", "main"}}));
  EXPECT_EQ(call_from("https://site.test/next", "remove_by_id", {{"id", "main"}}, "site-2"), resolved(nullptr));
  EXPECT_TRUE(host->icons[0]->removed);

  // Pages without an origin of their own are told apart by scheme and host.
  ASSERT_TRUE(call_from("file:///a/one.html", "new", {{"id", "local"}}, "file-1").ok);
  EXPECT_EQ(call_from("app://localhost/index.html", "get_by_id", {{"id", "local"}}, "app-1"), resolved(nullptr));
  EXPECT_TRUE(call_from("file:///b/two.html", "get_by_id", {{"id", "local"}}, "file-2").value.is_object());
}

}  // namespace
