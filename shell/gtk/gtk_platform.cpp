// The GTK 3 / WebKitGTK backend of the window shell: the platform that make_platform gives a
// program that links this library.

#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/platform/platform.hpp"
#include "shell/gtk/dbus_tray.hpp"
#include "shell/gtk/gtk_windows.hpp"
#include "shell/gtk/web_content.hpp"
#include "shell/records/generated_context.hpp"

#include <gtk/gtk.h>

#include <malloc.h>

namespace shell {
namespace {

// From this size on, an allocation is mapped for itself (see start_impl).
constexpr int large_buffer = 512 * 1024;

class GtkEventLoop final : public EventLoop {
 protected:
  void run_impl(std::function<void()> started) override {
    // The launch notification: before any other event.
    auto* fn = new std::function<void()>(std::move(started));
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    gtk_main();
  }

  void quit_impl() override { gtk_main_quit(); }

  void wake_impl() override {
    // One source runs the whole queue; always a source, never a direct call.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer) -> gboolean {
          run_main_queue();
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
};

void set_default_icon(const GeneratedContext& context) {
  if (!context.default_window_icon) return;
  const Image& icon = *context.default_window_icon;
  auto bytes = icon.bytes();
  if (bytes.size() < std::size_t(icon.width) * icon.height * 4) return;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(bytes.data()), GDK_COLORSPACE_RGB,
                                               TRUE, 8, int(icon.width), int(icon.height), int(icon.width * 4),
                                               nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

class GtkPlatform final : public Platform {
 protected:
  std::expected<void, std::string> start_impl(const GeneratedContext& context) override {
    // Large buffers (the pieces of a transfer, up to 4 MiB, made on the pool threads) get pages of
    // their own that go back to the system when they are freed. With the allocator's sliding
    // threshold they would come from each thread's arena after the first, and the free space at
    // the top of a thread's arena stays resident: trimming shrinks only the main one.
    mallopt(M_MMAP_THRESHOLD, large_buffer);
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    g_set_prgname(context.package.package_name.data());
    set_default_icon(context);
    return {};
  }

  EventLoop& loop_impl() override { return loop_; }

  std::expected<void, std::string> set_app_menu_impl(MenuBarRef menu) override {
    // GTK has no menu bar of the whole application: each window gets this one.
    menu_ = std::move(menu);
    return {};
  }

  std::expected<std::shared_ptr<WindowManager>, std::string> make_window_manager_impl(const AppHandle& app,
                                                                                      WebViewSetup setup) override {
    content_ = std::make_unique<WebContent>(app);
    return std::make_shared<GtkWindowManager>(content_->web_context(), menu_, std::move(setup), menu_events(*app));
  }

  std::shared_ptr<TrayHost> make_tray_host_impl() override { return make_dbus_tray_host(); }

 private:
  GtkEventLoop loop_;
  MenuBarRef menu_;
  std::unique_ptr<WebContent> content_;
};

}  // namespace

std::unique_ptr<Platform> make_platform() { return std::make_unique<GtkPlatform>(); }

}  // namespace shell
