/*
 * Tests the OS facts and the os service. POSIX locale names are turned into language tags, and a
 * locale is chosen from a lookup of environment variables. Live facts are compared with what
 * gethostname and uname report. The service's table is then checked to answer with the same
 * values, reading LC_ALL at the moment of each call.
 */
#include "shell/services/os/os_info.hpp"
#include "shell/services/installed_services.hpp"

#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace {

namespace os_info = shell::os_info;

// The codeset after "." and an @euro modifier are dropped, and the region is uppercased, so
// "pt_br.utf8" gives "pt-BR". @latin and @cyrillic become script subtags and @valencia a variant.
// C, POSIX, a three-letter region, a hyphenated name and a path give no tag.
TEST(OsInfo, LocaleTagsFromPosixNames) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"en_US.UTF-8", "en-US"},
      {"de_DE", "de-DE"},
      {"fr", "fr"},
      {"pt_br.utf8", "pt-BR"},
      {"de_DE@euro", "de-DE"},
      {"de_DE.ISO-8859-15@euro", "de-DE"},
      {"sr_RS@latin", "sr-Latn-RS"},
      {"uz_UZ.UTF-8@cyrillic", "uz-Cyrl-UZ"},
      {"ca_ES.UTF-8@valencia", "ca-ES-valencia"},
      {"es_419.UTF-8", "es-419"},
      {"fil_PH", "fil-PH"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"en_USA", std::nullopt},
      {"e", std::nullopt},
      {"en-US", std::nullopt},
      {"/usr/share/locale/x", std::nullopt},
  };
  for (const auto& [name, tag] : cases) EXPECT_EQ(os_info::locale_tag(name), tag) << name;
}

// LC_ALL is tried first, then LC_MESSAGES, then LANG, and an empty value is skipped. A set value
// of C or POSIX gives no tag instead of falling through. LC_CTYPE and LANGUAGE are not read.
TEST(OsInfo, LocaleFromTheFirstVariableSetAndNotEmpty) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> tag;
  };
  const Case cases[] = {
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "en_US"}}, "de-DE"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "en_US"}}, "fr-FR"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "en_US"}}, "en-US"},
      {{{"LC_MESSAGES", "C"}, {"LANG", "en_US"}}, std::nullopt},
      {{{"LC_ALL", "POSIX"}, {"LANG", "en_US"}}, std::nullopt},
      {{{"LC_CTYPE", "ja_JP"}, {"LANGUAGE", "ja"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Answers from the case's map. An absent name is nullopt, which is distinct from a name set to
    // the empty string.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(os_info::locale_from(env), c.tag) << testing::PrintToString(c.env);
  }
}

TEST(OsInfo, LiveFactsComeFromTheSystem) {
  char name[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so name stays terminated even
  // if the hostname is cut short.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(os_info::hostname(), std::string(name));
  struct utsname info{};
  ASSERT_EQ(::uname(&info), 0);
  // The version is the kernel release, and the arch is uname's machine field.
  EXPECT_EQ(os_info::version(), std::string(info.release));
  EXPECT_EQ(os_info::arch(), std::string(info.machine));
  EXPECT_EQ(os_info::os_type(), "linux");
  EXPECT_EQ(os_info::family(), "unix");
  EXPECT_EQ(os_info::exe_extension(), "");
}

// Through the service's table: live facts as the functions give them; locale from the environment
// of the moment.
TEST(OsService, AnswersThroughItsTable) {
  using test_support::resolved;
  auto service = shell::make_os_service();
  auto call = [&](const char* command) { return test_support::call_service(*service, command, nlohmann::json::object()); };
  // hostname and version are dereferenced because the test expects both to hold a value on this
  // system.
  EXPECT_EQ(call("hostname"), resolved(*os_info::hostname()));
  EXPECT_EQ(call("version"), resolved(*os_info::version()));
  EXPECT_EQ(call("arch"), resolved(std::string(os_info::arch())));
  EXPECT_EQ(call("family"), resolved("unix"));
  EXPECT_EQ(call("os_type"), resolved("linux"));
  EXPECT_EQ(call("platform"), resolved("linux"));
  EXPECT_EQ(call("exe_extension"), resolved(""));

  // The value is copied before setenv, which may invalidate the pointer getenv returned.
  const char* saved = std::getenv("LC_ALL");
  const std::string saved_value = saved ? saved : "";
  ::setenv("LC_ALL", "sr_RS.UTF-8@latin", 1);
  // "sr_RS.UTF-8@latin" gives "sr-Latn-RS", read at call time.
  EXPECT_EQ(call("locale"), resolved("sr-Latn-RS"));
  ::setenv("LC_ALL", "C.UTF-8", 1);
  // "C.UTF-8" gives no tag, which the service answers as null.
  EXPECT_EQ(call("locale"), resolved(nullptr));
  // LC_ALL is restored if it was set before, and removed otherwise.
  if (saved) ::setenv("LC_ALL", saved_value.c_str(), 1);
  else ::unsetenv("LC_ALL");
}

}  // namespace
