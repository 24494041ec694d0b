#include "shell/net/curl_library.hpp"
#include "shell/net/web_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

using shell::net_detail::curl_library_file;
using shell::net_detail::load_curl_library;
using testing::HasSubstr;

namespace {

bool curl_is_loaded() {
  void* handle = ::dlopen(curl_library_file, RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

// CTest runs each test in a process of its own, so nothing before this one has made a client.
TEST(CurlLibrary, IsLoadedByTheFirstClientNotAtStart) {
  ASSERT_FALSE(curl_is_loaded()) << "libcurl was mapped before any HTTP client existed";
  auto client = shell::new_web_client();
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_TRUE(curl_is_loaded());
  // Loaded and initialised once: every later call answers the same table.
  const auto& first = shell::net_detail::curl_library();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, *shell::net_detail::curl_library());
  EXPECT_STREQ((*first)->easy_strerror(CURLE_OK), "No error");
}

TEST(CurlLibrary, LoadFailuresSayWhatIsMissing) {
  const struct {
    const char* file;
    const char* expected;
  } cases[] = {
      {"libdoes-not-exist.so.4", "cannot load the HTTP library libdoes-not-exist.so.4: "},
      // A library that opens but is not curl: the first function looked up is named.
      {"libm.so.6", "cannot use the HTTP library libm.so.6: it has no function curl_global_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto lib = load_curl_library(c.file);
    ASSERT_FALSE(lib.has_value());
    EXPECT_THAT(lib.error(), HasSubstr(c.expected));
  }
}

}  // namespace
