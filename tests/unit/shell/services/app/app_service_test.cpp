// The application service: what it reports from the configuration and the package, how it tells
// the way it was installed, and its refusals.

#include "shell/services/app/bundle.hpp"
#include "shell/services/builtin_services.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

using test_support::call_service;
using test_support::rejected;
using test_support::resolved;

// Builds a throwaway package-list folder named with the process id, so concurrent runs keep apart,
// and checks installed_as against it.
TEST(AppBundle, AnAppImageOrAPackageThatListsTheExecutable) {
  const auto dir = std::filesystem::temp_directory_path() / ("dovrin-dpkg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The executable must match a whole line of the package's list: /usr/bin/dovrin-old below is
  // expected to find nothing, though /usr/bin/dovrin is its prefix.
  std::ofstream(dir / "dovrin.list") << "/.\n/usr\n/usr/bin/dovrin\n";
  // A list named with an architecture suffix still counts: the case for package "other" expects
  // "deb".
  std::ofstream(dir / "other:amd64.list") << "/usr/bin/other\n";
  struct Case {
    std::string appimage, executable, package;
    std::optional<std::string> want;
  };
  // A non-empty AppImage path gives "appimage"; otherwise "deb" needs the executable in the named
  // package's list, and an unlisted executable, an empty package name or one containing "../" give
  // no answer.
  const Case cases[] = {
      {"/home/u/Dovrin.AppImage", "/tmp/.mount_x/usr/bin/dovrin", "dovrin", "appimage"},
      {"", "/usr/bin/dovrin", "dovrin", "deb"},
      {"", "/usr/bin/other", "other", "deb"},
      {"", "/usr/bin/dovrin-old", "dovrin", std::nullopt},  // whole lines only
      {"", "/home/u/build/dovrin", "dovrin", std::nullopt},
      {"", "/usr/bin/dovrin", "", std::nullopt},
      {"", "/usr/bin/dovrin", "../dovrin", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::bundle::installed_as(c.appimage, c.executable, c.package, dir.string()), c.want) << c.executable;
  // EXPECT failures don't stop the test, so the folder is removed even when a case fails.
  std::filesystem::remove_all(dir);
}

TEST(AppService, RefusesBadThemesAndWhatItCannotReach) {
  auto service = shell::make_app_service();
  auto app = std::make_shared<shell::App>();  // no configuration, no windows, no events
  auto call = [&](std::string_view command, nlohmann::json args = nullptr) {
    return call_service(*service, command, std::move(args), test_support::Caller{app});
  };
  // "name" needs the configuration, so the bare App is refused; supports_multiple_windows answers
  // without one.
  EXPECT_EQ(call("name"), rejected("app.name: the application has no configuration"));
  EXPECT_EQ(call("supports_multiple_windows"), resolved(true));
  EXPECT_EQ(call("set_app_theme", {{"theme", "blue"}}),
            rejected("invalid args `theme` for command `set_app_theme`: invalid value: string \"blue\", expected one of "
                     "\"light\", \"dark\""));
  EXPECT_EQ(call("set_app_theme", {{"theme", 1}}),
            rejected("invalid args `theme` for command `set_app_theme`: invalid type: integer `1`, expected one of \"light\", \"dark\""));
  // A null theme is accepted and resolves with null, unlike a wrong string or a number.
  EXPECT_EQ(call("set_app_theme", {{"theme", nullptr}}), resolved(nullptr));
  EXPECT_EQ(call("register_listener", {{"event", "theme-changed"}, {"handler", 3}}),
            rejected("app.register_listener: the application has no event broadcaster"));
}

}  // namespace
