#pragma once
// Facts about the operating system that the system-information service reports: fixed ones of
// the build (architecture, family, type, platform, executable extension) and live ones (host
// name, kernel version, the user's locale).

#include "shell/core/runtime/folders.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shell::os_info {

// The processor architecture the program was built for: "x86_64", "aarch64", "x86", "arm",
// "riscv64", ...
std::string_view arch();
// "unix".
std::string_view family();
// "linux" or "macos".
std::string_view os_type();
std::string_view platform();
// The file-name extension of executables, without a dot: "" on Linux and macOS.
std::string_view exe_extension();

std::expected<std::string, std::string> hostname();
// The kernel's release ("6.1.0-18-amd64").
std::expected<std::string, std::string> version();

// A POSIX locale name ("language[_territory][.codeset][@modifier]") as a BCP 47 tag:
// "en_US.UTF-8" -> "en-US", "sr_RS@latin" -> "sr-Latn-RS", "ca_ES@valencia" -> "ca-ES-valencia".
// Nothing for "C" and "POSIX" (with any codeset or modifier) and for a name that is not of that
// form.
std::optional<std::string> locale_tag(std::string_view posix_locale);

// The tag of the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty; nothing when
// none is, or when that one gives no tag.
std::optional<std::string> locale_from(const EnvLookup& env);

}  // namespace shell::os_info
