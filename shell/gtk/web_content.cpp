#include "shell/gtk/web_content.hpp"

#include "shell/core/platform/asset_scope.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/bytes/regular_file.hpp"
#include "shell/core/platform/schemes.hpp"
#include "shell/core/lifetime/task_runner.hpp"
#include "shell/gtk/bytes_scheme.hpp"
#include "shell/records/generated_context.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <asio/post.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <string>
#include <utility>

namespace shell {

struct WebContent::Impl {
  AppHandle app;
  WebKitWebContext* context = nullptr;
};

namespace {

void finish_not_found(WebKitURISchemeRequest* request, const std::string& what) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", what.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Serves the embedded asset table under the application content address.
void serve_app_content(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<WebContent::Impl*>(data);
  const GeneratedContext* ctx = impl->app->context;
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  std::optional<EmbeddedAsset> asset;
  if (ctx && ctx->assets) {
    asset = ctx->assets->get(path);
    if (!asset && (path.empty() || path.back() == '/')) asset = ctx->assets->get(std::string(path) + "index.html");
  }
  if (!asset) return finish_not_found(request, "no asset at " + std::string(path));
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(std::string(asset->path).c_str(),
                                     reinterpret_cast<const guchar*>(asset->bytes.data()), asset->bytes.size(),
                                     &uncertain);
  gchar* mime = g_content_type_get_mime_type(type);
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(), gssize(asset->bytes.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, gint64(asset->bytes.size()), mime);
  g_object_unref(stream);
  g_free(mime);
  g_free(type);
}

// A local file opened for an asset answer, or why there is none.
struct AssetFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::string mime;
  std::string failure;  // set when there is no file to answer with

  AssetFile() = default;
  AssetFile(const AssetFile&) = delete;
  AssetFile& operator=(const AssetFile&) = delete;
  ~AssetFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the file behind an asset path. Both the path asked for and the file it leads to (links
// resolved) must lie in the scope, and it must be a regular file: a FIFO or a device would hold
// up or never end its answer.
std::shared_ptr<AssetFile> open_asset_file(const std::string& path, const AssetPathScope& scope) {
  auto asset = std::make_shared<AssetFile>();
  char* real = path.empty() ? nullptr : realpath(path.c_str(), nullptr);
  const std::string resolved = real ? real : "";
  std::free(real);
  if (resolved.empty() || !in_asset_scope(scope, path) || !in_asset_scope(scope, resolved)) {
    asset->failure = "no asset at " + path;
    return asset;
  }
  auto file = open_regular_file(resolved);
  if (!file) {
    asset->failure = file.error() == not_a_regular_file ? "the asset " + path + " is not a regular file"
                                                        : "no asset at " + path;
    return asset;
  }
  asset->fd = file->fd;
  asset->size = file->size;
  gchar* type = g_content_type_guess(resolved.c_str(), nullptr, 0, nullptr);
  gchar* mime = g_content_type_get_mime_type(type);
  asset->mime = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  return asset;
}

// On the main thread: answers the request with the opened file, whose reads the web engine
// makes asynchronously; GLib reads a regular file on its worker threads, never on this one.
void finish_asset(WebKitURISchemeRequest* request, AssetFile& asset) {
  if (asset.fd < 0) return finish_not_found(request, asset.failure);
  GInputStream* stream = g_unix_input_stream_new(std::exchange(asset.fd, -1), /*close_fd=*/TRUE);
  webkit_uri_scheme_request_finish(request, stream, gint64(asset.size), asset.mime.c_str());
  g_object_unref(stream);
}

// Serves local files under "asset://localhost/<path>" within the asset path scope. The file is
// looked up and opened on the blocking pool, so that a slow or strange file never holds up the
// main loop, and the answer comes back to the main thread.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<WebContent::Impl*>(data);
  gchar* decoded = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  AssetPathScope scope = impl->app->context->config.app.security.asset_addresses.path_scope;
  g_object_ref(request);
  asio::post(blocking_pool(), [request, path = std::move(path), scope = std::move(scope)] {
    auto asset = open_asset_file(path, scope);
    // Once the loop has ended nobody is left to answer; the request is let go with the process.
    post_to_main([request, asset] {
      finish_asset(request, *asset);
      g_object_unref(request);
    });
  });
}

// A download that the engine starts by itself goes where the application's own downloads go, to
// a file claimed under a free name; the engine then writes over that empty file. Claiming reads
// the user's folder settings and creates the file, so it runs on the blocking pool; the engine
// waits for the destination, which is set back on the main thread.
void set_download_destination(WebKitDownload* download, const std::expected<std::string, std::string>& path) {
  if (!path) {
    std::fprintf(stderr, "the download of %s was refused: %s\n",
                 webkit_uri_request_get_uri(webkit_download_get_request(download)), path.error().c_str());
    webkit_download_cancel(download);
    return;
  }
  gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri ? uri : path->c_str());
  g_free(uri);
}

gboolean decide_download_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* impl = static_cast<WebContent::Impl*>(data);
  if (!impl->app->claim_download_file) return FALSE;
  g_object_ref(download);
  asio::post(blocking_pool(), [download, claim = impl->app->claim_download_file,
                               name = std::string(suggested ? suggested : "")] {
    std::expected<std::string, std::string> path = std::unexpected(std::string("the download folder could not be read"));
    try {
      path = claim(name);
    } catch (const std::exception& e) {
      path = std::unexpected(std::string(e.what()));
    } catch (...) {
      // Keeps the text above: the download is cancelled rather than left waiting.
    }
    // Once the loop has ended nobody is left to answer; the download goes with the process.
    post_to_main([download, path = std::move(path)] {
      set_download_destination(download, path);
      g_object_unref(download);
    });
  });
  return TRUE;
}

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_download_destination), data);
}

}  // namespace

WebContent::WebContent(AppHandle app) : impl_(std::make_unique<Impl>()) {
  impl_->app = app;
  impl_->context = webkit_web_context_get_default();
  // The site's cookies last from run to run like the rest of its storage (unless told where to
  // keep them, the web engine holds cookies in memory only). They sit beside that storage, in a
  // folder of their own that only the user can read, as sessions are secrets.
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(impl_->context);
  if (!webkit_website_data_manager_is_ephemeral(data) && g_get_prgname()) {
    gchar* folder = g_build_filename(g_get_user_data_dir(), g_get_prgname(), "cookies", nullptr);
    if (g_mkdir_with_parents(folder, 0700) == 0) {
      gchar* file = g_build_filename(folder, "cookies.sqlite", nullptr);
      webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), file,
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
      g_free(file);
    }
    g_free(folder);
  }
  webkit_web_context_register_uri_scheme(impl_->context, app_content_scheme, serve_app_content, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  // Application content is secure, and only local pages may load or open it.
  webkit_security_manager_register_uri_scheme_as_secure(security, app_content_scheme);
  webkit_security_manager_register_uri_scheme_as_local(security, app_content_scheme);
  // Local files: only local pages may load them, so a remote page can neither read a file nor
  // open one as a local page.
  webkit_web_context_register_uri_scheme(impl_->context, asset_scheme, serve_asset, impl_.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme);
  webkit_security_manager_register_uri_scheme_as_local(security, asset_scheme);
  register_bytes_scheme(impl_->context, app);
  g_signal_connect(impl_->context, "download-started", G_CALLBACK(download_started), impl_.get());
}

WebContent::~WebContent() = default;

WebKitWebContext* WebContent::web_context() const { return impl_->context; }

}  // namespace shell
