#include "shell/net/curl_library.hpp"

#include "shell/core/lifetime/main_queue.hpp"

#include <dlfcn.h>

#include <memory>

namespace shell::net_detail {

namespace {

template <class Fn>
bool look_up(void* handle, const char* name, Fn& out, std::string& missing) {
  out = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (!out && missing.empty()) missing = name;
  return out != nullptr;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> load_curl_library(const char* file) {
  // RTLD_LOCAL: curl's symbols (and its TLS library's) stay out of the global namespace, where
  // they could resolve symbols of libraries loaded later.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("cannot load the HTTP library ") + file + ": " + (why ? why : "unknown reason"));
  }
  auto table = std::make_unique<CurlLibrary>();
  std::string missing;
  look_up(handle, "curl_global_init", table->global_init, missing);
  look_up(handle, "curl_easy_init", table->easy_init, missing);
  look_up(handle, "curl_easy_setopt", table->easy_setopt, missing);
  look_up(handle, "curl_easy_getinfo", table->easy_getinfo, missing);
  look_up(handle, "curl_easy_pause", table->easy_pause, missing);
  look_up(handle, "curl_easy_strerror", table->easy_strerror, missing);
  look_up(handle, "curl_easy_cleanup", table->easy_cleanup, missing);
  look_up(handle, "curl_multi_init", table->multi_init, missing);
  look_up(handle, "curl_multi_setopt", table->multi_setopt, missing);
  look_up(handle, "curl_multi_add_handle", table->multi_add_handle, missing);
  look_up(handle, "curl_multi_remove_handle", table->multi_remove_handle, missing);
  look_up(handle, "curl_multi_socket_action", table->multi_socket_action, missing);
  look_up(handle, "curl_multi_info_read", table->multi_info_read, missing);
  look_up(handle, "curl_multi_cleanup", table->multi_cleanup, missing);
  look_up(handle, "curl_slist_append", table->slist_append, missing);
  look_up(handle, "curl_slist_free_all", table->slist_free_all, missing);
  if (!missing.empty()) {
    ::dlclose(handle);
    return std::unexpected(std::string("cannot use the HTTP library ") + file + ": it has no function " + missing);
  }
  // Kept for the process's life, as the library is.
  return table.release();
}

const std::expected<const CurlLibrary*, std::string>& curl_library() {
  static const std::expected<const CurlLibrary*, std::string> loaded =
      []() -> std::expected<const CurlLibrary*, std::string> {
    // Opening the library and the dozen it pulls in takes tens of milliseconds: never on the
    // main thread, whose frames would stall meanwhile. Once a process, so checked in every build.
    require_may_block("loading the HTTP library");
    auto lib = load_curl_library(curl_library_file);
    if (!lib) return lib;
    if (const CURLcode rc = (*lib)->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      return std::unexpected(std::string("cannot initialise the HTTP library: ") + (*lib)->easy_strerror(rc));
    return lib;
  }();
  return loaded;
}

}  // namespace shell::net_detail
