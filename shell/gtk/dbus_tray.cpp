/*
 * Shows tray icons on the D-Bus session bus through the StatusNotifierItem protocol, with each
 * icon's menu exported over the dbusmenu interface. A DbusTrayHost opens one bus connection when
 * the first icon is added and keeps icons in waiting_ until that connection is up. It then starts
 * each DbusTray, which registers its item and menu objects at numbered paths and asks the watcher
 * to list the item path. Panels read properties and call methods, which flow through item_method
 * and menu_call into the page's actions, while update() stores a new look and signals the change.
 * The host follows the watcher's bus name and the connection's closed signal, so icons register
 * again with a new watcher or learn the bus is gone.
 */
#include "shell/gtk/dbus_tray.hpp"

#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/lifetime/task_runner.hpp"
#include "shell/gtk/pixbuf.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <tuple>

namespace shell {
namespace {

// An icon as a PNG file at `path`.
bool write_png(const Image& image, const std::string& path) {
  // Runs on the blocking pool, where write_icon_file sends it.
  SHELL_MAY_BLOCK();
  GdkPixbuf* pixbuf = pixbuf_of(image);
  // No pixbuf for this image means no file; the caller then publishes nothing.
  if (!pixbuf) return false;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  // The pixbuf is released whether or not the save worked, and the result is reported as a bool
  // only.
  g_object_unref(pixbuf);
  return saved;
}

// Removes the file at `path` (none when empty) on the blocking pool.
void remove_file_later(std::string path) {
  // An empty path does nothing. The lambda owns its copy of the path, so the file can be removed
  // after the caller's string is gone.
  if (!path.empty()) start_blocking([path = std::move(path)] { std::remove(path.c_str()); });
}

// Used both as the bus name and as the interface name in RegisterStatusNotifierItem.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// Each icon has its objects at paths of its own, the item's and its menu's, numbered.
constexpr const char* item_path_base = "/StatusNotifierItem/";
// The icon's number is appended to both bases, e.g. icon 3 gets "/StatusNotifierItem/3" and
// "/MenuBar/3".
constexpr const char* menu_path_base = "/MenuBar/";

// Introspection data for both exported objects. The order matters: export_objects takes
// interfaces[0] for the item and interfaces[1] for the menu.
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

// Parsed on the first call only, through a function-local static, and kept for the life of the
// process.
GDBusNodeInfo* interfaces() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(interfaces_xml, nullptr);
  return info;
}

// Takes ownership of `error` and frees it, so callers must not touch it afterwards; a null error
// gives "unknown failure".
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
    // The buffer must hold exactly four bytes per pixel: a 2x2 icon has 4 pixels and needs 16
    // bytes. Zero pixels or any other length yields an empty list.
    std::size_t pixels = std::size_t(icon->width) * icon->height;
    if (pixels && rgba.size() == pixels * 4) {
      auto* argb = static_cast<guint8*>(g_malloc(pixels * 4));
      // Each pixel's bytes r,g,b,a become a,r,g,b; for example 10,20,30,255 becomes 255,10,20,30.
      for (std::size_t i = 0; i < pixels; ++i) {
        argb[4 * i] = rgba[4 * i + 3];
        argb[4 * i + 1] = rgba[4 * i];
        argb[4 * i + 2] = rgba[4 * i + 1];
        argb[4 * i + 3] = rgba[4 * i + 2];
      }
      // The buffer passes to the variant, which frees it with g_free when the variant is released.
      GVariant* bytes = g_variant_new_from_data(G_VARIANT_TYPE("ay"), argb, pixels * 4, TRUE, g_free, argb);
      // "@ay" inserts the ready-made bytes variant, which the builder consumes.
      g_variant_builder_add(&list, "(ii@ay)", gint32(icon->width), gint32(icon->height), bytes);
    }
  }
  // With no icon, or an unusable one, the result is an empty array, which panels take as "no
  // pixmap".
  return g_variant_builder_end(&list);
}

// Strings, 32-bit integers and booleans map to D-Bus s, i and b. Any other value is read as a list
// of key lists and becomes aas, one string array per combination.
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
    // A null list and an empty list both mean every property.
    bool wanted = !names || g_variant_n_children(names) == 0;
    // Each property name is checked against every asked name in turn, stopping at the first match.
    for (gsize i = 0; !wanted && i < g_variant_n_children(names); ++i) {
      const char* asked = nullptr;
      g_variant_get_child(names, i, "&s", &asked);
      // Names must match exactly; an asked name that the item lacks is simply absent from the
      // result.
      wanted = name == asked;
    }
    if (wanted) g_variant_builder_add(&props, "{sv}", name.c_str(), menu_value(value));
  }
  return g_variant_builder_end(&props);
}

// A negative depth sends the whole subtree, 0 sends the item without children, and n sends n
// levels. For example, depth 1 from the root gives the root and its direct children, each built
// with depth 0 and so with an empty child list.
GVariant* menu_layout(const ExportedMenuItem& item, int depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (const auto& child : item.children)
      g_variant_builder_add(&children, "v", menu_layout(child, depth < 0 ? -1 : depth - 1, names));
  // g_variant_new ends the children builder; each child is wrapped in a variant, as the av type
  // requires.
  return g_variant_new("(i@a{sv}av)", item.id, menu_properties(item, names), &children);
}

// Depth-first and parent before children, so the first item found with `id` wins. Returns null
// when the id is not in the tree.
const ExportedMenuItem* find_exported(const ExportedMenuItem& item, std::int32_t id) {
  if (item.id == id) return &item;
  for (const auto& child : item.children)
    if (auto* found = find_exported(child, id)) return found;
  return nullptr;
}

// Equal only when ids, properties and child counts match at every level, in order. Any nested
// difference makes refresh_menu count a new revision.
bool same_layout(const ExportedMenuItem& a, const ExportedMenuItem& b) {
  if (a.id != b.id || a.properties != b.properties || a.children.size() != b.children.size()) return false;
  for (std::size_t i = 0; i < a.children.size(); ++i)
    if (!same_layout(a.children[i], b.children[i])) return false;
  return true;
}

// Runs `fn` where GLib called in: an exception (memory running out in the page's handler) must not
// cross GLib's C frames, which would end the process.
template <class F>
void guarded(const char* what, F&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    // Only std::exception is caught. It is logged, and the GLib callback then returns normally.
    std::fprintf(stderr, "warning: a tray icon's %s failed: %s\n", what, e.what());
  }
}

// One tray icon. It holds its look, its actions, its two object registrations on the shared
// connection and the menu snapshot last given to panels. GLib callbacks reach it through a raw
// `this` held while it is registered, plus weak_ptrs for its own asynchronous work.
// shared_from_this keeps it alive while a page handler runs.
class DbusTray final : public TrayIcon, public std::enable_shared_from_this<DbusTray> {
 public:
  // number_ comes from the host's counter, so icons sharing one connection get object paths of
  // their own.
  DbusTray(TrayLook look, TrayActions actions, std::chrono::milliseconds wait, unsigned number)
      : look_(std::move(look)), actions_(std::move(actions)), wait_(wait), number_(number),
        item_path_(std::string(item_path_base) + std::to_string(number)),
        menu_path_(std::string(menu_path_base) + std::to_string(number)) {
    // The first snapshot, which panels see as revision_ 1.
    exported_ = export_menu(look_.menu);
  }
  // Unregisters the objects, drops the connection reference and removes any icon file.
  ~DbusTray() override { remove(); }

  // ready_ fires at most once: fail and registered both take it out with std::exchange.
  void set_ready(TrayReady ready) { ready_ = std::move(ready); }

  // On the application's one connection: the icon's objects at paths of its own, then the panel
  // asked to show it.
  void start(GDBusConnection* connection) {
    // An icon removed while it waited for the connection never exports anything.
    if (removed_) return;
    // The icon holds its own reference, released in remove().
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    GError* error = nullptr;
    // fail() runs remove(), which undoes whichever of the two registrations succeeded.
    if (!export_objects(&error)) return fail("its objects cannot be put on the bus: " + error_text(error));
    // The icon counts as ready only when the watcher answers, in registered().
    register_with_watcher();
  }

  void fail(const std::string& why) {
    // Removal comes first, so the page's ready callback sees an icon that is already gone.
    // Exchanging ready_ makes any later failure or success report nothing.
    remove();
    if (auto ready = std::exchange(ready_, nullptr)) ready(std::unexpected("the tray icon cannot be shown: " + why));
  }

  // The panel's watcher came back (or another took its place): it is told of the icon again.
  void watcher_returned() {
    // Only icons that a watcher had already accepted register again; one still waiting for its
    // first answer is left to that call.
    if (registered_ && !removed_) register_with_watcher();
  }

  // The bus connection closed: no panel shows the icon any more.
  void bus_lost() { registered_ = false; }

  // Shown means a watcher accepted it, it was not removed and its look asks to be visible.
  bool shown() const { return registered_ && !removed_ && look_.visible; }

  void update(const TrayLook& look) override {
    // The look is replaced whole. Property reads come from look_, so an icon still waiting for the
    // connection exports the new look when it starts.
    look_ = look;
    write_icon_file();
    if (!connection_) return;
    // These signals carry no data; panels read the properties again to get the new values.
    emit(item_path_, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
    emit(item_path_, "org.kde.StatusNotifierItem", "NewTitle", nullptr);
    emit(item_path_, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
    emit(item_path_, "org.kde.StatusNotifierItem", "NewStatus", g_variant_new("(s)", status()));
    // LayoutUpdated is sent only when the rebuilt menu differs from the one last exported.
    refresh_menu(true);
  }

  void remove() override {
    // Set first, so pending callbacks (the registration answer, the icon file write) find the icon
    // gone and do nothing.
    removed_ = true;
    if (connection_) {
      // Each registration is undone, so later calls to these paths find no object.
      for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
      registrations_.clear();
      // The connection stays for the other icons. A panel that still lists this one hears that
      // it went passive, asks again and finds nothing there.
      if (registered_) emit(item_path_, "org.kde.StatusNotifierItem", "NewStatus", g_variant_new("(s)", "Passive"));
      // Drops only this icon's reference; the host keeps its own.
      g_object_unref(std::exchange(connection_, nullptr));
    }
    registered_ = false;
    // The icon file, if any, is deleted on the blocking pool.
    remove_file_later(std::exchange(icon_file_, std::string()));
  }

  // An icon file for panels that read icons by name, in the temporary folder when one is set. It
  // is written on the blocking pool, and named to the panel (IconName, IconThemePath) once it is
  // there, unless another look came meanwhile.
  void write_icon_file() {
    // The old file goes at once, so IconName reads empty until the new file has been written.
    remove_file_later(std::exchange(icon_file_, std::string()));
    // Each call takes a new version and only the latest may publish. For example, if calls 3 and 4
    // start close together and 3's write ends last, then 3 differs from icon_version_ 4 and its
    // file is deleted.
    const unsigned version = ++icon_version_;
    // Without a temporary folder or an icon, no file is made and panels use IconPixmap alone.
    if (look_.temp_dir.empty() || !look_.icon) return;
    // The process id, icon number and version keep names apart across processes, icons and
    // rewrites, e.g. "tray-icon-4242-2-3".
    std::string name = "tray-icon-" + std::to_string(getpid()) + "-" + std::to_string(number_) + "-" +
                       std::to_string(version);
    std::string path = look_.temp_dir + "/" + name + ".png";
    // The job holds a weak pointer, so a slow write does not keep the icon alive. It copies the
    // icon's shared_ptr, so the image stays valid after later updates.
    start_blocking([weak = weak_from_this(), icon = look_.icon, path, name, version] {
      // If the write fails, nothing is published and IconName stays empty.
      if (!write_png(*icon, path)) return;
      // Members are read and changed back on the main queue only.
      const bool posted = post_to_main([weak, path, name, version] {
        auto self = weak.lock();
        // An icon that is gone, removed or has a newer look deletes this file instead of naming
        // it.
        if (!self || self->removed_ || version != self->icon_version_) return remove_file_later(path);
        self->icon_file_ = path;
        self->icon_name_ = name;
        // NewIcon makes panels read IconName and IconThemePath again.
        if (self->connection_) self->emit(self->item_path_, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
      });
      // If nothing can be posted, the file is deleted right here on the pool thread.
      if (!posted) std::remove(path.c_str());
    });
  }

 private:
  // The watcher is given the item's object path: it takes the icon to be that path on this
  // connection, so many icons share one connection and each is shown, called and let go apart.
  void register_with_watcher() {
    // A heap weak_ptr is handed to GLib as user data; registered() takes it back into a unique_ptr
    // and frees it.
    auto* weak = new std::weak_ptr<DbusTray>(weak_from_this());
    // The call times out after wait_ milliseconds; the answer arrives in registered() on the
    // connection's context.
    g_dbus_connection_call(connection_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", item_path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           int(wait_.count()), nullptr, &DbusTray::registered, weak);
  }

  static void registered(GObject* source, GAsyncResult* result, gpointer data) {
    // Owns the weak_ptr from here, so it is freed on every return path.
    std::unique_ptr<std::weak_ptr<DbusTray>> weak(static_cast<std::weak_ptr<DbusTray>*>(data));
    GError* error = nullptr;
    // The call is finished before anything else, so its result and error are always consumed.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto self = weak->lock();
    // Only success matters; the reply's content is not used.
    if (reply) g_variant_unref(reply);
    // For an icon that is destroyed or removed, the outcome is dropped without calling ready.
    if (!self || self->removed_) {
      if (error) g_error_free(error);
      return;
    }
    if (!reply) {
      if (self->registered_) {  // a later panel refused it: the icon stays exported for the next one
        g_error_free(error);
        return;
      }
      // error_text frees the error.
      std::string why = error_text(error);
      // fail() removes the icon and reports the reason through ready_.
      return guarded("registration", [&] {
        self->fail("no StatusNotifierWatcher (the panel that shows tray icons) accepted it: " + why);
      });
    }
    // Only a successful answer sets registered_; a re-registration finds ready_ empty and reports
    // nothing more.
    self->registered_ = true;
    if (auto ready = std::exchange(self->ready_, nullptr))
      guarded("registration", [&] { ready(std::shared_ptr<TrayIcon>(self)); });
  }

  // Registers the item and menu interfaces at the icon's two paths, passing the raw `this` as user
  // data with no destroy function; remove() unregisters them before the icon is destroyed.
  bool export_objects(GError** error) {
    // The vtables are static because GDBus keeps pointers to them for as long as the objects stay
    // registered.
    static const GDBusInterfaceVTable item_table = {&DbusTray::item_method, &DbusTray::item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_table = {&DbusTray::menu_method, &DbusTray::menu_property, nullptr, {}};
    GDBusNodeInfo* info = interfaces();
    for (auto [path, interface, table] : {std::tuple{&item_path_, info->interfaces[0], &item_table},
                                          std::tuple{&menu_path_, info->interfaces[1], &menu_table}}) {
      guint id = g_dbus_connection_register_object(connection_, path->c_str(), interface, table, this, nullptr, error);
      // GLib sets `error`. A registration already made stays in registrations_, so remove() undoes
      // it.
      if (!id) return false;
      registrations_.push_back(id);
    }
    return true;
  }

  const char* status() const { return look_.visible ? "Active" : "Passive"; }

  // A null destination sends the signal to every listener. GLib takes the floating args variant.
  void emit(const std::string& path, const char* interface, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), interface, signal, args, nullptr);
  }

  // The menu as it is now; when it differs from what the panel was given, a new revision.
  bool refresh_menu(bool announce) {
    // The snapshot is rebuilt from look_.menu on every call and compared with the one last
    // exported.
    ExportedMenu now = export_menu(look_.menu);
    bool changed = !same_layout(now.root, exported_.root);
    // The snapshot is replaced even when unchanged, so the nodes used to look up clicks follow the
    // current tree.
    exported_ = std::move(now);
    if (changed) {
      // Starts at 1, so the first real change makes revision 2.
      ++revision_;
      // GetLayout passes false, since its reply already carries the new revision.
      if (announce && connection_)
        emit(menu_path_, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
    }
    return changed;
  }

  // Actions stop once the icon is removed or has no handler; a throwing handler is logged by
  // guarded.
  void act(TrayAction action) {
    if (!removed_ && actions_) guarded("action", [&] { actions_(action); });
  }

  // A method call answered by `answer`; should it fail before it answered (memory), the caller is
  // told so rather than left waiting.
  template <class F>
  static void answering(GDBusMethodInvocation* invocation, F&& answer) {
    // The body sets `answered` as soon as it has replied. An exception after that point is not
    // turned into a second reply.
    bool answered = false;
    try {
      answer(answered);
    } catch (const std::exception& e) {
      if (!answered)
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s", e.what());
    }
  }

  static void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
    // `data` is the `this` passed to g_dbus_connection_register_object in export_objects.
    auto* self = static_cast<DbusTray*>(data);
    answering(invocation, [&](bool& answered) {
      auto keep = self->shared_from_this();  // the page's handler may remove the icon
      TrayAction action;
      std::string name = method;
      if (name == "Scroll") {
        const char* orientation = nullptr;
        // "&s" borrows the orientation string from `args`, which stays valid for this call.
        g_variant_get(args, "(i&s)", &action.delta, &orientation);
        action.kind = TrayAction::Kind::scroll;
        // Any orientation other than "horizontal" (in any case) is treated as vertical.
        action.orientation = g_ascii_strcasecmp(orientation, "horizontal") == 0 ? "horizontal" : "vertical";
      } else {
        // GDBus checks method names and argument types against the introspection data, so every
        // method other than Scroll carries two ints. Anything that is not Activate or
        // SecondaryActivate becomes context_menu.
        g_variant_get(args, "(ii)", &action.x, &action.y);
        action.kind = name == "Activate"            ? TrayAction::Kind::activate
                      : name == "SecondaryActivate" ? TrayAction::Kind::secondary_activate
                                                    : TrayAction::Kind::context_menu;
      }
      // The panel gets its empty reply before the page's handler runs, so it does not wait on the
      // page.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      answered = true;
      self->act(std::move(action));
    });
  }

  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError** error, gpointer data) {
    try {
      // An exception while building the value, such as running out of memory, becomes a D-Bus
      // error instead of crossing GLib's frames.
      return item_property_of(*static_cast<DbusTray*>(data), property);
    } catch (const std::exception& e) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s", e.what());
      return nullptr;
    }
  }

  static GVariant* item_property_of(const DbusTray& self, std::string_view p) {
    const TrayLook& l = self.look_;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(l.id.c_str());
    if (p == "Title") return g_variant_new_string(l.title.c_str());
    if (p == "Status") return g_variant_new_string(self.status());
    if (p == "WindowId") return g_variant_new_int32(0);
    // A name is given only while a file written for the current look exists; otherwise it is
    // empty.
    if (p == "IconName") return g_variant_new_string(self.icon_file_.empty() ? "" : self.icon_name_.c_str());
    if (p == "IconThemePath") return g_variant_new_string(self.icon_file_.empty() ? "" : l.temp_dir.c_str());
    // The pixmap is sent whenever an icon is set, even when a file is also named.
    if (p == "IconPixmap") return pixmaps_of(l.icon);
    // Overlay and attention pixmaps are always empty arrays.
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps_of(nullptr);
    // The tooltip is (icon name, pixmaps, title, text); the page's tooltip fills the title and the
    // other fields are empty.
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps_of(nullptr), l.tooltip.c_str(), "");
    // True only when the look asks for the menu on a left click and a menu is present.
    if (p == "ItemIsMenu") return g_variant_new_boolean(l.menu_on_left_click && l.menu);
    if (p == "Menu") return g_variant_new_object_path(self.menu_path_.c_str());
    // Every other declared property, such as the overlay and attention icon names, gets an empty
    // string.
    return g_variant_new_string("");
  }

  static void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<DbusTray*>(data);
    answering(invocation, [&](bool& answered) {
      // Held for the whole call, because a menu click may lead the page to remove the icon.
      auto keep = self->shared_from_this();
      self->menu_call(method, args, invocation, answered);
    });
  }

  void menu_call(std::string_view name, GVariant* args, GDBusMethodInvocation* invocation, bool& answered) {
    // Every path below answers once; what it does after answering cannot fail the call.
    auto reply = [&](GVariant* value) {
      answered = true;
      g_dbus_method_invocation_return_value(invocation, value);
    };
    auto refuse = [&](const std::string& why) {
      answered = true;
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s", why.c_str());
    };
    if (name == "GetLayout") {
      // The defaults ask for the whole tree from item 0.
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      g_variant_get(args, "(ii@as)", &parent, &depth, &names);
      // "@as" gives a new reference; `held` releases it on every return.
      std::unique_ptr<GVariant, decltype(&g_variant_unref)> held(names, &g_variant_unref);
      refresh_menu(false);  // a page may have changed the tree since
      const ExportedMenuItem* from = find_exported(exported_.root, parent);
      // A parent id that is not in the tree is refused with InvalidArgs.
      if (!from) return refuse("no menu item has the id " + std::to_string(parent));
      // The revision is read after the refresh, so it matches the layout sent with it.
      return reply(g_variant_new("(u@(ia{sv}av))", revision_, menu_layout(*from, depth, names)));
    }
    if (name == "GetGroupProperties") {
      GVariant *ids = nullptr, *names = nullptr;
      g_variant_get(args, "(@ai@as)", &ids, &names);
      std::unique_ptr<GVariant, decltype(&g_variant_unref)> held_ids(ids, &g_variant_unref), held_names(names, &g_variant_unref);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      // Ids not in the tree are left out of the reply rather than refused.
      for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        if (auto* item = find_exported(exported_.root, id))
          g_variant_builder_add(&out, "(i@a{sv})", id, menu_properties(*item, names));
      }
      return reply(g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    }
    if (name == "GetProperty") {
      gint32 id = 0;
      const char* property = nullptr;
      // `property` borrows from `args`, which outlives this call.
      g_variant_get(args, "(i&s)", &id, &property);
      auto* item = find_exported(exported_.root, id);
      // With no item, a default iterator stands in; the !item check below runs first, so it is
      // never compared.
      auto found = item ? item->properties.find(property) : decltype(item->properties.end()){};
      if (!item || found == item->properties.end())
        return refuse("menu item " + std::to_string(id) + " has no property " + property);
      return reply(g_variant_new("(v)", menu_value(found->second)));
    }
    if (name == "Event" || name == "EventGroup") {
      std::vector<std::pair<gint32, std::string>> events;
      if (name == "Event") {
        gint32 id = 0;
        const char* kind = nullptr;
        // The event data and timestamp are skipped; only the id and the event kind are kept.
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
      std::vector<gint32> unknown;
      std::vector<MenuNodeRef> clicked;
      for (const auto& [id, kind] : events) {
        // Clicks are found by id in the nodes index, not in the tree. With 5 slots, the ids -1 and
        // 7 are unknown, as is 3 when its slot is empty.
        bool known = id >= 0 && std::size_t(id) < exported_.nodes.size() && exported_.nodes[id];
        if (!known) unknown.push_back(id);
        else if (kind == "clicked") clicked.push_back(exported_.nodes[id]);
      }
      // A single Event replies empty even for an unknown id; EventGroup returns the unknown ids.
      if (name == "Event") reply(nullptr);
      else reply(g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, unknown.data(), unknown.size(),
                                                                  sizeof(gint32))));
      // Clicks run after the reply and in the order received. act() checks removed_, so a handler
      // that removes the icon stops the clicks after it.
      for (const auto& node : clicked) act({.kind = TrayAction::Kind::menu_item, .item = node});
      return;
    }
    // Replies whether the menu changed since it was last exported, after announcing any change.
    if (name == "AboutToShow") return reply(g_variant_new("(b)", refresh_menu(true)));
    if (name == "AboutToShowGroup") {
      // The group form announces any change but always replies with two empty lists: no updates
      // and no errors.
      refresh_menu(true);
      return reply(g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                 g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    }
    // Any other name gets an InvalidArgs error.
    refuse("no method " + std::string(name));
  }

  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer) {
    std::string_view p = property;
    // Fixed values: panels get the same Version, text direction and status for every menu.
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    // IconThemePath, and any other name, gets an empty string array.
    return g_variant_new_strv(nullptr, 0);
  }

  TrayLook look_;
  TrayActions actions_;
  // Set by the host's add, called at most once, then cleared.
  TrayReady ready_;
  std::chrono::milliseconds wait_;
  unsigned number_;
  std::string item_path_, menu_path_;
  // What panels were last given; its nodes map event ids to the page's menu items.
  ExportedMenu exported_;
  guint32 revision_ = 1;
  GDBusConnection* connection_ = nullptr;  // the host's, held while the icon is exported
  // The two object registration ids, undone in remove().
  std::vector<guint> registrations_;
  // True once a watcher accepted the icon; cleared on remove and when the bus closes.
  bool registered_ = false;
  bool removed_ = false;
  // icon_file_ is non-empty only while the current look's file exists; icon_name_ is read only
  // then.
  std::string icon_file_, icon_name_;
  // Counts write_icon_file calls; only a write with the latest count may publish.
  unsigned icon_version_ = 0;
};

// All icons share one connection to the bus, made when the first is added: a connection holds
// descriptors (its socket and GLib's wake-up pipes), and a page that makes icons by the
// thousand must not run the process out of them.
class DbusTrayHost final : public TrayHost, public std::enable_shared_from_this<DbusTrayHost> {
 public:
  // An empty address means the session bus from the environment; `wait` is the registration
  // timeout.
  DbusTrayHost(std::string address, std::chrono::milliseconds wait) : address_(std::move(address)), wait_(wait) {}
  // Unwatches the watcher's name and drops the host's reference to the connection.
  ~DbusTrayHost() override { drop_connection(); }

  void add(const TrayLook& look, TrayActions actions, TrayReady ready) override {
    // Each add takes the next number, starting at 1.
    auto tray = std::make_shared<DbusTray>(look, std::move(actions), wait_, ++icons_made_);
    // The icon lives while the bus calls under way or the page hold it.
    auto holder = std::make_shared<std::shared_ptr<DbusTray>>(tray);
    // The wrapper drops the holder's reference before passing on the result, so afterwards the
    // icon lives only as long as something else holds it, such as the page.
    tray->set_ready([holder, ready = std::move(ready)](std::expected<std::shared_ptr<TrayIcon>, std::string> r) {
      holder->reset();
      ready(std::move(r));
    });
    // The icon file is started at once, before there is a connection.
    tray->write_icon_file();
    // Dead entries are pruned on each add, so icons_ does not keep growing.
    std::erase_if(icons_, [](const std::weak_ptr<DbusTray>& icon) { return icon.expired(); });
    icons_.push_back(tray);
    // With a connection already open, the icon starts right away.
    if (connection_) return tray->start(connection_);
    waiting_.push_back(tray);
    // Only one connection attempt is made at a time; icons added meanwhile join waiting_.
    if (!connecting_) connect();
  }

  // True when any icon still alive is shown.
  bool shows_icon() const override {
    for (const auto& weak : icons_)
      if (auto icon = weak.lock(); icon && icon->shown()) return true;
    return false;
  }

 private:
  void connect() {
    std::string address = address_;
    // With no address given, the session bus address is looked up synchronously.
    if (address.empty()) {
      GError* error = nullptr;
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      // The failure is reported later. connecting_ stays false, so the next add tries again.
      if (!found) return fail_waiting_later("no session bus: " + error_text(error));
      address = found;
      g_free(found);
    }
    connecting_ = true;
    // Authenticates as a client and registers with the message bus, so the connection gets a
    // unique name and can call and watch names.
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // The heap weak_ptr is freed in connected(); a host destroyed meanwhile is detected there.
    g_dbus_connection_new_for_address(address.c_str(), flags, nullptr, nullptr, &DbusTrayHost::connected,
                                      new std::weak_ptr<DbusTrayHost>(weak_from_this()));
  }

  // Answered later, as every other outcome is.
  void fail_waiting_later(std::string why) {
    using Pending = std::pair<std::vector<std::shared_ptr<DbusTray>>, std::string>;
    // waiting_ moves into the idle payload now, so icons added later start a new attempt. GLib
    // deletes the payload after the single run.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Pending*>(data);
          // Each icon fails on its own, so one throwing callback does not stop the rest.
          for (auto& tray : pending->first) guarded("start", [&] { tray->fail(pending->second); });
          return G_SOURCE_REMOVE;
        },
        new Pending(std::exchange(waiting_, {}), std::move(why)), [](gpointer data) { delete static_cast<Pending*>(data); });
  }

  static void connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<DbusTrayHost>> weak(static_cast<std::weak_ptr<DbusTrayHost>*>(data));
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    auto self = weak->lock();
    // The host is gone: the new connection is closed and released, and the error freed.
    if (!self) {
      if (connection) {
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        g_object_unref(connection);
      }
      if (error) g_error_free(error);
      return;
    }
    self->connecting_ = false;
    // The queue is taken first, so icons added from inside a ready callback start a new attempt.
    auto waiting = std::exchange(self->waiting_, {});
    if (!connection) {
      // The next icon tries again.
      std::string why = "no session bus: " + error_text(error);
      for (auto& tray : waiting) guarded("start", [&] { tray->fail(why); });
      return;
    }
    // The host's reference, released in drop_connection.
    self->connection_ = connection;
    // Passes the raw host pointer; drop_connection, run from the destructor, disconnects the
    // handler.
    self->closed_handler_ = g_signal_connect(connection, "closed", G_CALLBACK(&DbusTrayHost::closed), self.get());
    // A panel that starts again, or another that takes its place, is told of the icons again.
    self->watch_ = g_bus_watch_name_on_connection(connection, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &DbusTrayHost::watcher_appeared, &DbusTrayHost::watcher_vanished,
                                                  self.get(), nullptr);
    // Each waiting icon takes its own reference to the connection in start().
    for (auto& tray : waiting) tray->start(connection);
  }

  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<DbusTrayHost*>(data);
    // The first owner seen is the one that the icons register with as they start.
    const bool returned = self->watcher_owner_ && *self->watcher_owner_ != owner;
    self->watcher_owner_ = owner;
    if (!returned) return;
    // Icons whose watcher answer is still pending skip this in watcher_returned.
    for (const auto& weak : self->icons_)
      if (auto icon = weak.lock()) icon->watcher_returned();
  }

  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<DbusTrayHost*>(data);
    // An empty string, not nullopt, so the next owner to appear counts as a returned watcher.
    if (self->watcher_owner_) self->watcher_owner_ = std::string();
  }

  // The bus went away: the icons on it are gone; the next icon connects anew.
  static void closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* self = static_cast<DbusTrayHost*>(data);
    // The closed connection is dropped first, so the next add connects anew.
    self->drop_connection();
    // Each live icon is marked unregistered, so shown() turns false and watcher_returned skips it.
    for (const auto& weak : self->icons_)
      if (auto icon = weak.lock()) icon->bus_lost();
  }

  void drop_connection() {
    // The name watch goes first, so no watcher callback reaches a host without a connection.
    if (watch_) g_bus_unwatch_name(std::exchange(watch_, 0));
    if (!connection_) return;
    if (closed_handler_) g_signal_handler_disconnect(connection_, std::exchange(closed_handler_, 0));
    g_object_unref(std::exchange(connection_, nullptr));  // the icons that still hold it keep it open
    // Cleared so the first watcher seen on a new connection is not taken as a return.
    watcher_owner_.reset();
  }

  std::string address_;
  std::chrono::milliseconds wait_;
  GDBusConnection* connection_ = nullptr;
  bool connecting_ = false;
  gulong closed_handler_ = 0;
  guint watch_ = 0;
  std::optional<std::string> watcher_owner_;             // the watcher's unique name, once seen
  std::vector<std::shared_ptr<DbusTray>> waiting_;       // for the connection
  std::vector<std::weak_ptr<DbusTray>> icons_;           // every icon made, while it lives
  // Counts icons made by this host, to number their object paths.
  unsigned icons_made_ = 0;
};

}  // namespace

// An empty bus_address means the session bus; watcher_wait bounds each registration call.
std::shared_ptr<TrayHost> make_dbus_tray_host(std::string bus_address, std::chrono::milliseconds watcher_wait) {
  return std::make_shared<DbusTrayHost>(std::move(bus_address), watcher_wait);
}

}  // namespace shell
