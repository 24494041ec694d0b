#pragma once
// libcurl, loaded when HTTP is first used rather than at launch: the library and the dozen it
// pulls in (TLS, LDAP, SSH, ...) would otherwise cost every start the dynamic linker's time and
// a few MiB, though most runs never download anything. curl's own header stays the declaration
// of every function, so a table entry cannot disagree with the library it comes from.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace shell::net_detail {

// The functions of libcurl that the HTTP client calls.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The soname of the libcurl ABI that curl/curl.h declares.
inline constexpr const char* curl_library_file = "libcurl.so.4";

// Opens `file` and looks up every function of the table; the library stays loaded for the rest
// of the process (its TLS back end cannot be unloaded safely). The error says which file could
// not be opened or which function it lacks.
std::expected<const CurlLibrary*, std::string> load_curl_library(const char* file);

// The process's libcurl, loaded and globally initialised on the first call (from any thread);
// every later call answers the same.
const std::expected<const CurlLibrary*, std::string>& curl_library();

// The loaded table; only for code that runs after curl_library() has succeeded.
inline const CurlLibrary& curl_api() { return **curl_library(); }

}  // namespace shell::net_detail
