#include "shell/gtk/web_content.hpp"

#include "shell/core/asset_scope.hpp"
#include "shell/core/shell.hpp"
#include "shell/records/generated_context.hpp"

#include <gio/gio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

namespace shell {

struct WebContent::Impl {
  AppHandle app;
  WebKitWebContext* context = nullptr;
};

namespace {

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
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset at %s", std::string(path).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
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

void finish_not_found(WebKitURISchemeRequest* request, const std::string& what) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", what.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Serves local files under "asset://localhost/<path>" within the asset path scope. Both the path
// asked for and the file it leads to (links resolved) must lie in the scope.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<WebContent::Impl*>(data);
  const GeneratedContext* ctx = impl->app->context;
  gchar* decoded = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  char* real = path.empty() ? nullptr : realpath(path.c_str(), nullptr);
  std::string resolved = real ? real : "";
  std::free(real);
  const auto& scope = ctx->config.app.security.asset_addresses.path_scope;
  if (resolved.empty() || !in_asset_scope(scope, path) || !in_asset_scope(scope, resolved))
    return finish_not_found(request, "no asset at " + path);
  GFile* file = g_file_new_for_path(resolved.c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(file, nullptr, &error);
  GFileInfo* info = stream ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)
                           : nullptr;
  if (!stream || !info || g_file_info_get_file_type(info) == G_FILE_TYPE_DIRECTORY) {
    if (error) g_error_free(error);
    if (info) g_object_unref(info);
    if (stream) g_object_unref(stream);
    g_object_unref(file);
    return finish_not_found(request, "no asset at " + path);
  }
  gchar* type = g_content_type_guess(resolved.c_str(), nullptr, 0, nullptr);
  gchar* mime = g_content_type_get_mime_type(type);
  webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream), g_file_info_get_size(info), mime);
  g_free(mime);
  g_free(type);
  g_object_unref(info);
  g_object_unref(stream);
  g_object_unref(file);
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
}

WebContent::~WebContent() = default;

WebKitWebContext* WebContent::web_context() const { return impl_->context; }

}  // namespace shell
