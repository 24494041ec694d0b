/*
 * Reports facts fixed at build time through preprocessor macros, reads the host name and kernel
 * release through POSIX calls, and turns a POSIX locale name into a BCP 47 tag. locale_from takes
 * the first non-empty of three environment variables and hands it to locale_tag. locale_tag splits
 * off the modifier, then the codeset, then the territory, checks each piece and then builds the
 * tag. The two live readers fail with the system's error text behind a short prefix.
 */
#include "shell/services/os/os_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

namespace shell::os_info {
namespace {

// Only ASCII letters count, unlike std::isalpha, whose answer depends on the C locale. An empty
// text passes, so callers check sizes first.
bool ascii_letters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}
bool ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool ascii_alphanumerics(std::string_view text) {
  // Each character is checked as a one-character view with the two helpers above.
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_letters({&c, 1}) || ascii_digits({&c, 1}); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char comes first: passing a negative char to std::tolower is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Reads errno at once, so it must be called right after the failing call, before anything else can
// change errno.
std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Modifiers that name a script; any other modifier that has the form of a BCP 47 variant (five
// to eight letters or digits) becomes one, and the rest ("euro") say nothing about the language.
constexpr std::pair<std::string_view, std::string_view> script_modifiers[] = {
    {"latin", "Latn"}, {"cyrillic", "Cyrl"}, {"devanagari", "Deva"}, {"arabic", "Arab"}};

}  // namespace

std::string_view arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string_view family() { return "unix"; }

std::string_view os_type() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string_view platform() { return os_type(); }

std::string_view exe_extension() { return ""; }

std::expected<std::string, std::string> hostname() {
  // The buffer is one byte longer than the longest host name and starts zeroed. Only sizeof name -
  // 1 bytes go to gethostname, so even a name cut to fit still ends in NUL.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::unexpected(system_error("cannot read the host name"));
  return std::string(name);
}

std::expected<std::string, std::string> version() {
  struct utsname info{};
  if (::uname(&info) != 0) return std::unexpected(system_error("cannot read the kernel version"));
  return std::string(info.release);
}

std::optional<std::string> locale_tag(std::string_view name) {
  std::string_view modifier;
  // The modifier is split off first, so a '.' or '_' after '@' is never read as the codeset's or
  // the territory's separator.
  if (auto at = name.find('@'); at != std::string_view::npos) {
    modifier = name.substr(at + 1);
    name = name.substr(0, at);
  }
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  // This is checked after the codeset and modifier are gone, so "C.UTF-8" and "POSIX@x" give
  // nothing as well.
  if (name == "C" || name == "POSIX") return std::nullopt;

  std::string_view language = name, territory;
  if (auto underscore = name.find('_'); underscore != std::string_view::npos) {
    language = name.substr(0, underscore);
    territory = name.substr(underscore + 1);
  }
  // The language must be 2 to 8 ASCII letters, and a territory, if any, two letters or three
  // digits (such as "419"). Example: "en_US" gives language "en" and territory "US".
  if (language.size() < 2 || language.size() > 8 || !ascii_letters(language)) return std::nullopt;
  const bool region = (territory.size() == 2 && ascii_letters(territory)) ||
                      (territory.size() == 3 && ascii_digits(territory));
  if (!territory.empty() && !region) return std::nullopt;

  std::string tag = lower(language);
  std::string variant;
  // The modifier is lowered before matching, so "@Latin" names a script just as "@latin" does.
  const std::string mod = lower(modifier);
  const auto script = std::find_if(std::begin(script_modifiers), std::end(script_modifiers),
                                   [&](const auto& entry) { return entry.first == mod; });
  // For "sr_RS@latin" the script goes straight after the language, "sr" -> "sr-Latn", and the
  // territory follows: "sr-Latn-RS". Any other modifier of 5 to 8 letters or digits ("valencia")
  // is held back as a variant to go last. Shorter ones ("euro") are dropped.
  if (script != std::end(script_modifiers)) tag += "-" + std::string(script->second);
  else if (mod.size() >= 5 && mod.size() <= 8 && ascii_alphanumerics(mod)) variant = mod;
  if (!territory.empty()) tag += "-" + upper(territory);
  if (!variant.empty()) tag += "-" + variant;
  return tag;
}

std::optional<std::string> locale_from(const EnvLookup& env) {
  for (std::string_view variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (auto value = env(variable); value && !value->empty()) return locale_tag(*value);
  return std::nullopt;
}

}  // namespace shell::os_info
