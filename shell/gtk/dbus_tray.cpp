#include "shell/gtk/dbus_tray.hpp"

#include "shell/gtk/pixbuf.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace shell {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";

constexpr const char* interfaces_xml = R"xml(<node>
<interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
<interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
    <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
    <arg name="propertyNames" type="as" direction="in"/>
    <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
    <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
    <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
    <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
    <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
    <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
    <arg name="ids" type="ai" direction="in"/>
    <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
</interface>
</node>)xml";

GDBusNodeInfo* interfaces() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(interfaces_xml, nullptr);
  return info;
}

std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

// An image as the panels take it: ARGB32 in network byte order, one entry per size.
GVariant* pixmaps_of(const std::shared_ptr<const Image>& icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon) {
    auto rgba = icon->bytes();
    std::size_t pixels = std::size_t(icon->width) * icon->height;
    if (pixels && rgba.size() == pixels * 4) {
      auto* argb = static_cast<guint8*>(g_malloc(pixels * 4));
      for (std::size_t i = 0; i < pixels; ++i) {
        argb[4 * i] = rgba[4 * i + 3];
        argb[4 * i + 1] = rgba[4 * i];
        argb[4 * i + 2] = rgba[4 * i + 1];
        argb[4 * i + 3] = rgba[4 * i + 2];
      }
      GVariant* bytes = g_variant_new_from_data(G_VARIANT_TYPE("ay"), argb, pixels * 4, TRUE, g_free, argb);
      g_variant_builder_add(&list, "(ii@ay)", gint32(icon->width), gint32(icon->height), bytes);
    }
  }
  return g_variant_builder_end(&list);
}

GVariant* menu_value(const MenuPropertyValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) return g_variant_new_string(s->c_str());
  if (auto* i = std::get_if<std::int32_t>(&value)) return g_variant_new_int32(*i);
  if (auto* b = std::get_if<bool>(&value)) return g_variant_new_boolean(*b);
  GVariantBuilder combos;
  g_variant_builder_init(&combos, G_VARIANT_TYPE("aas"));
  for (const auto& combo : std::get<std::vector<std::vector<std::string>>>(value)) {
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    for (const auto& key : combo) g_variant_builder_add(&keys, "s", key.c_str());
    g_variant_builder_add_value(&combos, g_variant_builder_end(&keys));
  }
  return g_variant_builder_end(&combos);
}

// The item's properties, those named in `names` only (empty: all).
GVariant* menu_properties(const ExportedMenuItem& item, GVariant* names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : item.properties) {
    bool wanted = !names || g_variant_n_children(names) == 0;
    for (gsize i = 0; !wanted && i < g_variant_n_children(names); ++i) {
      const char* asked = nullptr;
      g_variant_get_child(names, i, "&s", &asked);
      wanted = name == asked;
    }
    if (wanted) g_variant_builder_add(&props, "{sv}", name.c_str(), menu_value(value));
  }
  return g_variant_builder_end(&props);
}

GVariant* menu_layout(const ExportedMenuItem& item, int depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (const auto& child : item.children)
      g_variant_builder_add(&children, "v", menu_layout(child, depth < 0 ? -1 : depth - 1, names));
  return g_variant_new("(i@a{sv}av)", item.id, menu_properties(item, names), &children);
}

const ExportedMenuItem* find_exported(const ExportedMenuItem& item, std::int32_t id) {
  if (item.id == id) return &item;
  for (const auto& child : item.children)
    if (auto* found = find_exported(child, id)) return found;
  return nullptr;
}

bool same_layout(const ExportedMenuItem& a, const ExportedMenuItem& b) {
  if (a.id != b.id || a.properties != b.properties || a.children.size() != b.children.size()) return false;
  for (std::size_t i = 0; i < a.children.size(); ++i)
    if (!same_layout(a.children[i], b.children[i])) return false;
  return true;
}

std::atomic<unsigned> icons_made{0};

class DbusTray final : public TrayIcon, public std::enable_shared_from_this<DbusTray> {
 public:
  DbusTray(TrayLook look, TrayActions actions, TrayReady ready, std::chrono::milliseconds wait)
      : look_(std::move(look)), actions_(std::move(actions)), ready_(std::move(ready)), wait_(wait),
        number_(++icons_made) {
    exported_ = export_menu(look_.menu);
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(number_);
  }
  ~DbusTray() override { remove(); }

  void start(const std::string& address) {
    auto* self = new std::weak_ptr<DbusTray>(weak_from_this());
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    g_dbus_connection_new_for_address(address.c_str(), flags, nullptr, nullptr, &DbusTray::connected, self);
  }

  void set_ready(TrayReady ready) { ready_ = std::move(ready); }

  void fail(std::string why) {
    remove();
    if (auto ready = std::exchange(ready_, nullptr)) ready(std::unexpected("the tray icon cannot be shown: " + why));
  }

  void update(const TrayLook& look) override {
    look_ = look;
    write_icon_file();
    if (!connection_) return;
    emit(item_path, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
    emit(item_path, "org.kde.StatusNotifierItem", "NewTitle", nullptr);
    emit(item_path, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
    emit(item_path, "org.kde.StatusNotifierItem", "NewStatus", g_variant_new("(s)", status()));
    refresh_menu(true);
  }

  void remove() override {
    removed_ = true;
    if (watch_) g_bus_unwatch_name(std::exchange(watch_, 0));
    if (connection_) {
      for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
      registrations_.clear();
      // Closing our own connection drops the name: the watcher sees the icon go.
      g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
      g_object_unref(std::exchange(connection_, nullptr));
    }
    if (!icon_file_.empty()) std::remove(std::exchange(icon_file_, std::string()).c_str());
  }

 private:
  static void connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<DbusTray>> weak(static_cast<std::weak_ptr<DbusTray>*>(data));
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    auto self = weak->lock();
    if (!self || self->removed_) {
      if (connection) {
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        g_object_unref(connection);
      }
      if (error) g_error_free(error);
      return;
    }
    if (!connection) return self->fail("no session bus: " + error_text(error));
    self->connection_ = connection;
    self->export_objects();
    auto* again = new std::weak_ptr<DbusTray>(*weak);
    g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", g_variant_new("(su)", self->name_.c_str(), 4u /* do not queue */),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &DbusTray::named, again);
  }

  static void named(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<DbusTray>> weak(static_cast<std::weak_ptr<DbusTray>*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto self = weak->lock();
    if (!self || self->removed_) {
      if (reply) g_variant_unref(reply);
      if (error) g_error_free(error);
      return;
    }
    if (!reply) return self->fail("the bus refused the name " + self->name_ + ": " + error_text(error));
    g_variant_unref(reply);
    self->register_with_watcher();
    // A panel that starts again (or starts later) gets the icon again.
    self->watch_ = g_bus_watch_name_on_connection(
        self->connection_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          auto* tray = static_cast<DbusTray*>(data);
          if (tray->registered_) tray->register_with_watcher();
        },
        nullptr, self.get(), nullptr);
  }

  void register_with_watcher() {
    auto* weak = new std::weak_ptr<DbusTray>(weak_from_this());
    g_dbus_connection_call(connection_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, int(wait_.count()),
                           nullptr, &DbusTray::registered, weak);
  }

  static void registered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<DbusTray>> weak(static_cast<std::weak_ptr<DbusTray>*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto self = weak->lock();
    if (reply) g_variant_unref(reply);
    if (!self || self->removed_) {
      if (error) g_error_free(error);
      return;
    }
    if (!reply) {
      if (self->registered_) {  // a later panel refused it: the icon stays exported for the next one
        g_error_free(error);
        return;
      }
      return self->fail("no StatusNotifierWatcher (the panel that shows tray icons) accepted it: " + error_text(error));
    }
    self->registered_ = true;
    if (auto ready = std::exchange(self->ready_, nullptr)) ready(std::shared_ptr<TrayIcon>(self));
  }

  void export_objects() {
    static const GDBusInterfaceVTable item_table = {&DbusTray::item_method, &DbusTray::item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_table = {&DbusTray::menu_method, &DbusTray::menu_property, nullptr, {}};
    GDBusNodeInfo* info = interfaces();
    registrations_.push_back(g_dbus_connection_register_object(connection_, item_path, info->interfaces[0],
                                                               &item_table, this, nullptr, nullptr));
    registrations_.push_back(g_dbus_connection_register_object(connection_, menu_path, info->interfaces[1],
                                                               &menu_table, this, nullptr, nullptr));
  }

  const char* status() const { return look_.visible ? "Active" : "Passive"; }

  void emit(const char* path, const char* interface, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(connection_, nullptr, path, interface, signal, args, nullptr);
  }

  // The menu as it is now; when it differs from what the panel was given, a new revision.
  bool refresh_menu(bool announce) {
    ExportedMenu now = export_menu(look_.menu);
    bool changed = !same_layout(now.root, exported_.root);
    exported_ = std::move(now);
    if (changed) {
      ++revision_;
      if (announce && connection_) emit(menu_path, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
    }
    return changed;
  }

  // An icon file for panels that read icons by name, in the temporary folder when one is set.
 public:
  void write_icon_file() {
    if (!icon_file_.empty()) std::remove(std::exchange(icon_file_, std::string()).c_str());
    if (look_.temp_dir.empty() || !look_.icon) return;
    GdkPixbuf* pixbuf = pixbuf_of(*look_.icon);
    if (!pixbuf) return;
    ++icon_version_;
    icon_name_ = "tray-icon-" + std::to_string(getpid()) + "-" + std::to_string(number_) + "-" +
                 std::to_string(icon_version_);
    std::string path = look_.temp_dir + "/" + icon_name_ + ".png";
    if (gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr)) icon_file_ = path;
    g_object_unref(pixbuf);
  }

 private:
  void act(TrayAction action) {
    if (!removed_ && actions_) actions_(action);
  }

  static void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<DbusTray*>(data);
    auto keep = self->shared_from_this();  // the page's handler may remove the icon
    TrayAction action;
    std::string name = method;
    if (name == "Scroll") {
      const char* orientation = nullptr;
      g_variant_get(args, "(i&s)", &action.delta, &orientation);
      action.kind = TrayAction::Kind::scroll;
      action.orientation = g_ascii_strcasecmp(orientation, "horizontal") == 0 ? "horizontal" : "vertical";
    } else {
      g_variant_get(args, "(ii)", &action.x, &action.y);
      action.kind = name == "Activate"            ? TrayAction::Kind::activate
                    : name == "SecondaryActivate" ? TrayAction::Kind::secondary_activate
                                                  : TrayAction::Kind::context_menu;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self->act(std::move(action));
  }

  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer data) {
    auto* self = static_cast<DbusTray*>(data);
    const TrayLook& l = self->look_;
    std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(l.id.c_str());
    if (p == "Title") return g_variant_new_string(l.title.c_str());
    if (p == "Status") return g_variant_new_string(self->status());
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(self->icon_file_.empty() ? "" : self->icon_name_.c_str());
    if (p == "IconThemePath") return g_variant_new_string(self->icon_file_.empty() ? "" : l.temp_dir.c_str());
    if (p == "IconPixmap") return pixmaps_of(l.icon);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps_of(nullptr);
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps_of(nullptr), l.tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(l.menu_on_left_click && l.menu);
    if (p == "Menu") return g_variant_new_object_path(menu_path);
    return g_variant_new_string("");
  }

  static void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<DbusTray*>(data);
    auto keep = self->shared_from_this();
    std::string name = method;
    if (name == "GetLayout") {
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      g_variant_get(args, "(ii@as)", &parent, &depth, &names);
      self->refresh_menu(false);  // a page may have changed the tree since
      const ExportedMenuItem* from = find_exported(self->exported_.root, parent);
      if (!from) {
        g_variant_unref(names);
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "no menu item has the id %d", parent);
      }
      GVariant* layout = menu_layout(*from, depth, names);
      g_variant_unref(names);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self->revision_, layout));
    }
    if (name == "GetGroupProperties") {
      GVariant *ids = nullptr, *names = nullptr;
      g_variant_get(args, "(@ai@as)", &ids, &names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        if (auto* item = find_exported(self->exported_.root, id))
          g_variant_builder_add(&out, "(i@a{sv})", id, menu_properties(*item, names));
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    }
    if (name == "GetProperty") {
      gint32 id = 0;
      const char* property = nullptr;
      g_variant_get(args, "(i&s)", &id, &property);
      auto* item = find_exported(self->exported_.root, id);
      auto found = item ? item->properties.find(property) : decltype(item->properties.end()){};
      if (!item || found == item->properties.end())
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "menu item %d has no property %s", id, property);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", menu_value(found->second)));
    }
    if (name == "Event" || name == "EventGroup") {
      std::vector<std::pair<gint32, std::string>> events;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      if (name == "Event") {
        gint32 id = 0;
        const char* kind = nullptr;
        g_variant_get(args, "(i&svu)", &id, &kind, nullptr, nullptr);
        events.emplace_back(id, kind);
      } else {
        GVariantIter* iter = nullptr;
        g_variant_get(args, "(a(isvu))", &iter);
        gint32 id = 0;
        const char* kind = nullptr;
        while (g_variant_iter_loop(iter, "(i&svu)", &id, &kind, nullptr, nullptr)) events.emplace_back(id, kind);
        g_variant_iter_free(iter);
      }
      std::vector<MenuNodeRef> clicked;
      for (const auto& [id, kind] : events) {
        bool known = id >= 0 && std::size_t(id) < self->exported_.nodes.size() && self->exported_.nodes[id];
        if (!known) g_variant_builder_add(&errors, "i", id);
        else if (kind == "clicked") clicked.push_back(self->exported_.nodes[id]);
      }
      if (name == "Event") {
        g_variant_builder_clear(&errors);
        g_dbus_method_invocation_return_value(invocation, nullptr);
      } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      }
      for (const auto& node : clicked) self->act({.kind = TrayAction::Kind::menu_item, .item = node});
      return;
    }
    if (name == "AboutToShow") {
      bool changed = self->refresh_menu(true);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
    }
    if (name == "AboutToShowGroup") {
      self->refresh_menu(true);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                              g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
  }

  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer) {
    std::string p = property;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);
  }

  TrayLook look_;
  TrayActions actions_;
  TrayReady ready_;
  std::chrono::milliseconds wait_;
  unsigned number_;
  std::string name_;
  ExportedMenu exported_;
  guint32 revision_ = 1;
  GDBusConnection* connection_ = nullptr;
  std::vector<guint> registrations_;
  guint watch_ = 0;
  bool registered_ = false;
  bool removed_ = false;
  std::string icon_file_, icon_name_;
  unsigned icon_version_ = 0;
};

class DbusTrayHost final : public TrayHost {
 public:
  DbusTrayHost(std::string address, std::chrono::milliseconds wait) : address_(std::move(address)), wait_(wait) {}

  void add(const TrayLook& look, TrayActions actions, TrayReady ready) override {
    std::string address = address_;
    if (address.empty()) {
      GError* error = nullptr;
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!found) {
        // Answered later, as every other outcome is.
        auto why = "the tray icon cannot be shown: no session bus: " + error_text(error);
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
          auto* pending = static_cast<std::pair<TrayReady, std::string>*>(data);
          pending->first(std::unexpected(pending->second));
          return G_SOURCE_REMOVE;
        }, new std::pair<TrayReady, std::string>(std::move(ready), std::move(why)),
        [](gpointer data) { delete static_cast<std::pair<TrayReady, std::string>*>(data); });
        return;
      }
      address = found;
      g_free(found);
    }
    // The icon lives while the bus calls under way or the page hold it.
    auto tray = std::make_shared<DbusTray>(look, std::move(actions), nullptr, wait_);
        auto holder = std::make_shared<std::shared_ptr<DbusTray>>(tray);
    tray->set_ready([holder, ready = std::move(ready)](std::expected<std::shared_ptr<TrayIcon>, std::string> r) {
      holder->reset();
      ready(std::move(r));
    });
    tray->write_icon_file();
    tray->start(address);
  }

 private:
  std::string address_;
  std::chrono::milliseconds wait_;
};

}  // namespace

std::shared_ptr<TrayHost> make_dbus_tray_host(std::string bus_address, std::chrono::milliseconds watcher_wait) {
  return std::make_shared<DbusTrayHost>(std::move(bus_address), watcher_wait);
}

}  // namespace shell
