#pragma once
// The URI schemes that the shell serves to its web views.

namespace shell {

// The shell's application content address: its pages are local pages.
inline constexpr const char* app_content_scheme = "app";
inline constexpr const char* app_content_host = "localhost";
// The scheme under which local pages load local files ("asset://localhost/<path>").
inline constexpr const char* asset_scheme = "asset";
// The scheme of the bulk channel, which the relay fetches (shell/core/bytes/bulk.hpp); its requests
// are no pages.
inline constexpr const char* bytes_scheme = "bytes";

}  // namespace shell
