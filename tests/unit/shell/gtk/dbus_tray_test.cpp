// Tray icons on a private session bus, with a panel's watcher of the test's own: registration,
// the properties that a panel reads, the exported menu, clicks both ways, and the failures when
// there is no bus or no watcher.

#include "shell/gtk/dbus_tray.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the main context until `done` holds; generous, for busy machines. A tick wakes the loop
// now and then: a condition can turn true with no event here (a name let go on the bus), and a
// loop that waited for one would wait for ever.
bool spin_until(const std::function<bool()>& done) {
  const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = true;
  while (!done()) {
    if (g_get_monotonic_time() > end) {
      held = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return held;
}

// A private bus for the whole suite.
class Bus {
 public:
  Bus() {
    FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out) return;
    char line[512] = {};
    if (fgets(line, sizeof line, out)) address = std::string(line, strcspn(line, "\n"));
    if (fgets(line, sizeof line, out)) pid = std::atoi(line);
    pclose(out);
  }
  ~Bus() {
    if (pid > 0) kill(pid, SIGTERM);
  }
  std::string address;
  int pid = 0;
};

Bus& bus() {
  static Bus b;
  return b;
}

GDBusConnection* connect() {
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return g_dbus_connection_new_for_address_sync(bus().address.c_str(), flags, nullptr, nullptr, nullptr);
}

// A call made asynchronously while the main context runs: the icon answers on this thread too.
GVariant* call(GDBusConnection* c, const std::string& dest, const char* path, const char* iface, const char* method,
               GVariant* args, std::string* error_text = nullptr) {
  struct Wait {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } wait;
  g_dbus_connection_call(
      c, dest.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* error = nullptr;
        w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
          w->error = error->message;
          g_error_free(error);
        }
        w->done = true;
      },
      &wait);
  EXPECT_TRUE(spin_until([&] { return wait.done; }));
  if (error_text) *error_text = wait.error;
  return wait.reply;
}

// A registered item as a panel knows it: "<bus name><object path>", or a bus name alone for an
// item at the protocol's default path.
struct Item {
  std::string bus, path;
};
Item item_of(const std::string& registered) {
  auto slash = registered.find('/');
  if (slash == std::string::npos) return {registered, "/StatusNotifierItem"};
  return {registered.substr(0, slash), registered.substr(slash)};
}

GVariant* property(GDBusConnection* c, const std::string& registered, const char* name,
                   std::string* error_text = nullptr) {
  Item item = item_of(registered);
  GVariant* reply = call(c, item.bus, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), error_text);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// A method of the item itself, and of its menu at the path that the item's Menu property names,
// as a panel calls them.
GVariant* item_call(GDBusConnection* c, const std::string& registered, const char* method, GVariant* args) {
  Item item = item_of(registered);
  return call(c, item.bus, item.path.c_str(), "org.kde.StatusNotifierItem", method, args);
}
GVariant* menu_call(GDBusConnection* c, const std::string& registered, const char* method, GVariant* args) {
  GVariant* path = property(c, registered, "Menu");
  EXPECT_NE(path, nullptr);
  std::string menu = path ? g_variant_get_string(path, nullptr) : "/";
  if (path) g_variant_unref(path);
  return call(c, item_of(registered).bus, menu.c_str(), "com.canonical.dbusmenu", method, args);
}

// Whether a call was answered; the answer itself is let go.
bool replied(GVariant* reply) {
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

// Whether the item's object still answers a panel.
bool answers(GDBusConnection* c, const std::string& registered) {
  std::string error;
  return replied(property(c, registered, "Id", &error));
}

// The panel's side: takes the name of the watcher and records what registers.
class Watcher {
 public:
  explicit Watcher(GDBusConnection* c) : c_(c) {
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
        "<arg name='service' type='s' direction='in'/></method></interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable table = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* args,
           GDBusMethodInvocation* invocation, gpointer data) {
          // An object path stands for that path on the caller's connection, as panels take it.
          const char* service = nullptr;
          g_variant_get(args, "(&s)", &service);
          static_cast<Watcher*>(data)->items.push_back(service[0] == '/' ? std::string(sender) + service : service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(c_, "/StatusNotifierWatcher", info_->interfaces[0], &table,
                                                      this, nullptr, nullptr);
    GVariant* reply = call(c_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
    EXPECT_NE(reply, nullptr);
    if (reply) g_variant_unref(reply);
  }
  ~Watcher() {
    g_dbus_connection_unregister_object(c_, registration_);
    GVariant* reply = call(c_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
    if (reply) g_variant_unref(reply);
    g_dbus_node_info_unref(info_);
  }
  std::vector<std::string> items;

 private:
  GDBusConnection* c_;
  GDBusNodeInfo* info_;
  guint registration_;
};

bool has_owner(GDBusConnection* c, const std::string& name) {
  GVariant* reply = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", name.c_str()));
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

struct Added {
  std::optional<std::expected<std::shared_ptr<shell::TrayIcon>, std::string>> result;
  std::vector<shell::TrayAction> actions;
};

std::shared_ptr<Added> add(shell::TrayHost& host, const shell::TrayLook& look) {
  auto added = std::make_shared<Added>();
  host.add(look, [added](const shell::TrayAction& a) { added->actions.push_back(a); },
           [added](std::expected<std::shared_ptr<shell::TrayIcon>, std::string> r) { added->result = std::move(r); });
  EXPECT_TRUE(spin_until([&] { return added->result.has_value(); }));
  return added;
}

shell::MenuNodeRef node(shell::MenuKind kind, std::string id, std::string text = {}) {
  auto n = std::make_shared<shell::MenuNode>();
  n->kind = kind;
  n->id = std::move(id);
  n->text = std::move(text);
  return n;
}

class DbusTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus().address.empty()) GTEST_SKIP() << "dbus-daemon could not start";
    client = connect();
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    if (client) g_object_unref(client);
  }
  GDBusConnection* client = nullptr;
};

TEST_F(DbusTray, RegisteredItemShowsItsLookTakesClicksAndGoesWhenRemoved) {
  Watcher watcher(client);
  auto host = shell::make_dbus_tray_host(bus().address);

  auto menu = node(shell::MenuKind::menu, "top");
  auto show = node(shell::MenuKind::normal, "show", "&Show");
  auto mute = node(shell::MenuKind::check, "mute", "Mute");
  ASSERT_TRUE(shell::insert_menu_item(*menu, show));
  ASSERT_TRUE(shell::insert_menu_item(*menu, mute));
  shell::TrayLook look;
  look.id = "main";
  look.title = "Player";
  look.tooltip = "Now playing";
  look.menu = menu;
  look.menu_on_left_click = false;
  // One pixel of each order-sensitive colour: RGBA in, ARGB out.
  look.icon = std::make_shared<shell::Image>(shell::Image{std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60, 70, 80}, 2, 1});

  auto added = add(*host, look);
  ASSERT_TRUE(*added->result) << added->result->error();
  auto icon = **added->result;
  ASSERT_EQ(watcher.items.size(), 1u);
  const std::string item = watcher.items[0];
  EXPECT_TRUE(has_owner(client, item_of(item).bus));
  EXPECT_TRUE(host->shows_icon());

  auto text = [&](const char* name) {
    GVariant* v = property(client, item, name);
    std::string s = v ? g_variant_get_string(v, nullptr) : "<none>";
    if (v) g_variant_unref(v);
    return s;
  };
  EXPECT_EQ(text("Id"), "main");
  EXPECT_EQ(text("Title"), "Player");
  EXPECT_EQ(text("Status"), "Active");
  GVariant* tip = property(client, item, "ToolTip");
  ASSERT_NE(tip, nullptr);
  const char* tip_title = nullptr;
  g_variant_get_child(tip, 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, "Now playing");
  g_variant_unref(tip);
  GVariant* pixmaps = property(client, item, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + n), (std::vector<std::uint8_t>{40, 10, 20, 30, 80, 50, 60, 70}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  GVariant* is_menu = property(client, item, "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  // The menu as a panel lists it.
  GVariant* layout = menu_call(client, item, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  gchar* printed = g_variant_print(layout, FALSE);
  std::string shown = printed;
  g_free(printed);
  g_variant_unref(layout);
  EXPECT_NE(shown.find("'label': <'_Show'>"), std::string::npos) << shown;
  EXPECT_NE(shown.find("'toggle-type': <'checkmark'>"), std::string::npos) << shown;

  // Activation and a menu click, as the panel sends them.
  ASSERT_TRUE(replied(item_call(client, item, "Activate", g_variant_new("(ii)", 12, 34))));
  ASSERT_TRUE(replied(menu_call(client, item, "Event", g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u))));
  ASSERT_TRUE(replied(item_call(client, item, "Scroll", g_variant_new("(is)", -3, "Horizontal"))));
  ASSERT_EQ(added->actions.size(), 3u);
  EXPECT_EQ(added->actions[0].kind, shell::TrayAction::Kind::activate);
  EXPECT_EQ(added->actions[0].x, 12);
  EXPECT_EQ(added->actions[0].y, 34);
  EXPECT_EQ(added->actions[1].kind, shell::TrayAction::Kind::menu_item);
  EXPECT_EQ(added->actions[1].item, mute);
  EXPECT_EQ(added->actions[2].kind, shell::TrayAction::Kind::scroll);
  EXPECT_EQ(added->actions[2].delta, -3);
  EXPECT_EQ(added->actions[2].orientation, "horizontal");

  // A hidden icon is passive; a changed tree is a new revision of the layout.
  look.visible = false;
  ASSERT_TRUE(shell::insert_menu_item(*menu, node(shell::MenuKind::normal, "later", "Later")));
  icon->update(look);
  EXPECT_EQ(text("Status"), "Passive");
  EXPECT_FALSE(host->shows_icon());  // a hidden icon is no way back to the application
  layout = menu_call(client, item, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  guint32 revision = 0;
  GVariant* tree = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &tree);
  EXPECT_GT(revision, 1u);
  GVariant* children = g_variant_get_child_value(tree, 2);
  EXPECT_EQ(g_variant_n_children(children), 3u);
  g_variant_unref(children);
  g_variant_unref(tree);
  g_variant_unref(layout);

  icon->remove();
  EXPECT_FALSE(answers(client, item));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (GDir* dir = g_dir_open("/proc/self/fd", 0, nullptr)) {
    while (g_dir_read_name(dir)) ++n;
    g_dir_close(dir);
  }
  return n;
}

std::string text_of(GVariant* v) {
  std::string s = v ? g_variant_get_string(v, nullptr) : "<none>";
  if (v) g_variant_unref(v);
  return s;
}

TEST_F(DbusTray, IconsShareOneConnectionAndAreShownCalledAndRemovedApart) {
  auto watcher = std::make_unique<Watcher>(client);
  auto host = shell::make_dbus_tray_host(bus().address);
  constexpr int count = 40;
  std::vector<std::shared_ptr<Added>> added;
  std::vector<shell::MenuNodeRef> items;
  std::size_t descriptors_after_first = 0;
  for (int i = 0; i < count; ++i) {
    auto menu = node(shell::MenuKind::menu, "top");
    items.push_back(node(shell::MenuKind::normal, "item" + std::to_string(i), "Item"));
    ASSERT_TRUE(shell::insert_menu_item(*menu, items.back()));
    shell::TrayLook look;
    look.id = "icon" + std::to_string(i);
    look.title = "Title " + std::to_string(i);
    look.menu = menu;
    added.push_back(add(*host, look));
    ASSERT_TRUE(*added.back()->result) << added.back()->result->error();
    if (i == 0) descriptors_after_first = open_descriptors();
  }
  // Each icon on a connection of its own took a socket (and more) apiece.
  EXPECT_LE(open_descriptors(), descriptors_after_first + 2);
  ASSERT_EQ(watcher->items.size(), std::size_t(count));
  std::set<std::string> buses, paths;
  for (const auto& registered : watcher->items) {
    buses.insert(item_of(registered).bus);
    paths.insert(item_of(registered).path);
  }
  EXPECT_EQ(buses.size(), 1u);
  EXPECT_EQ(paths.size(), std::size_t(count));

  // Each answers with its own look, and what the user does reaches that icon only.
  const std::string fifth = watcher->items[5], sixth = watcher->items[6];
  EXPECT_EQ(text_of(property(client, fifth, "Title")), "Title 5");
  EXPECT_EQ(text_of(property(client, sixth, "Id")), "icon6");
  ASSERT_TRUE(replied(item_call(client, fifth, "Activate", g_variant_new("(ii)", 1, 2))));
  ASSERT_TRUE(replied(menu_call(client, sixth, "Event", g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u))));
  for (int i = 0; i < count; ++i) {
    std::size_t expected = i == 5 || i == 6 ? 1 : 0;
    ASSERT_EQ(added[i]->actions.size(), expected) << i;
  }
  EXPECT_EQ(added[5]->actions[0].kind, shell::TrayAction::Kind::activate);
  EXPECT_EQ(added[6]->actions[0].item, items[6]);

  // A panel that starts anew is told of every icon again.
  watcher.reset();
  GDBusConnection* restarted = connect();
  ASSERT_NE(restarted, nullptr);
  {
    Watcher again(restarted);
    EXPECT_TRUE(spin_until([&] { return again.items.size() == std::size_t(count); })) << again.items.size();
  }
  g_object_unref(restarted);

  // Removing one leaves the others where they are.
  (**added[5]->result)->remove();
  EXPECT_FALSE(answers(client, fifth));
  EXPECT_EQ(text_of(property(client, sixth, "Title")), "Title 6");
  EXPECT_TRUE(host->shows_icon());
  for (auto& a : added) (**a->result)->remove();
  EXPECT_FALSE(host->shows_icon());
}

TEST_F(DbusTray, WithoutAWatcherOrABusTheFailureSaysWhy) {
  shell::TrayLook look;
  look.id = "lonely";
  auto alone = add(*shell::make_dbus_tray_host(bus().address, 2s), look);
  ASSERT_FALSE(*alone->result);
  EXPECT_NE(alone->result->error().find("no StatusNotifierWatcher"), std::string::npos) << alone->result->error();

  auto nobus = add(*shell::make_dbus_tray_host("unix:path=/nonexistent/bus"), look);
  ASSERT_FALSE(*nobus->result);
  EXPECT_NE(nobus->result->error().find("no session bus"), std::string::npos) << nobus->result->error();
}

}  // namespace
