// For every page service: its native table, the commands of its permission manifest and the
// functions that its page-side interface lists agree. A service offers all of its manifest's
// commands or, until its commands are written, none.

#include "context/manifests.hpp"
#include "shell/plugins/store/store.hpp"
#include "shell/services/builtin/builtins.hpp"
#include "shell/services/services.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using Names = std::set<std::string>;

// The manifest's commands: those that its "deny-" permissions of the command rule name.
std::map<std::string, Names> manifest_commands() {
  std::map<std::string, Names> out;
  for (const auto& [service, manifest] : context::make_manifests()) {
    if (service == "core") continue;
    const std::string name = service.starts_with("core:") ? service.substr(5) : service;
    auto& commands = out[name];
    for (const auto& [id, permission] : manifest.permissions)
      if (id.starts_with("deny-") && permission.commands_denied.size() == 1)
        commands.insert(permission.commands_denied[0]);
  }
  return out;
}

// The native tables: the built-in services and those the application installs.
std::map<std::string, Names> native_commands() {
  std::vector<std::shared_ptr<shell::Plugin>> all = shell::make_builtin_services();
  for (auto s : {shell::make_dialog_service(), shell::make_process_service(), shell::make_fs_service(),
                 shell::make_os_service(), shell::make_http_service()})
    all.push_back(s);
  all.push_back(std::make_shared<shell::StorePlugin>());
  std::map<std::string, Names> out;
  for (const auto& plugin : all) {
    auto* service = dynamic_cast<shell::Service*>(plugin.get());
    EXPECT_NE(service, nullptr) << plugin->name();
    if (!service) continue;
    EXPECT_FALSE(out.contains(std::string(service->name()))) << "two services named " << service->name();
    auto& commands = out[std::string(service->name())];
    for (const auto& row : service->commands()) {
      EXPECT_TRUE(commands.insert(std::string(row.name)).second) << service->name() << " lists " << row.name << " twice";
      EXPECT_NE(row.run, nullptr) << row.name;
    }
  }
  return out;
}

// What the page-side scripts list: __define_service("<name>", [<commands>], ...) and core.js's
// own defineService calls.
std::map<std::string, Names> page_commands() {
  std::map<std::string, Names> out;
  const std::regex definition(R"re((?:__define_service|defineService)\(\s*"([a-z]+)"\s*,\s*\[([^\]]*)\])re");
  const std::regex quoted(R"re("([^"]*)")re");
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(DOVRIN_SOURCE_DIR) / "shell/js")) {
    if (entry.path().extension() != ".js") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), definition), end; it != end; ++it) {
      const std::string name = (*it)[1], list = (*it)[2];
      EXPECT_FALSE(out.contains(name)) << name << " is defined twice on the page side";
      auto& commands = out[name];
      for (std::sregex_iterator q(list.begin(), list.end(), quoted); q != end; ++q) commands.insert((*q)[1]);
    }
  }
  return out;
}

// The commands of services being built that they do not offer yet.
const std::map<std::string, Names> commands_written_later = {
    {"fs", {"create", "fstat", "ftruncate", "open", "read", "read_file", "read_text_file_lines",
            "read_text_file_lines_next", "seek", "unwatch", "watch", "write", "write_file"}},
};

TEST(ServiceAgreement, NativeTablesManifestsAndPageSidesAgree) {
  const auto manifests = manifest_commands();
  const auto native = native_commands();
  const auto page = page_commands();
  ASSERT_EQ(manifests.size(), 15u);
  for (const auto& [service, commands] : manifests) {
    SCOPED_TRACE(service);
    ASSERT_TRUE(native.contains(service)) << "no native service";
    ASSERT_TRUE(page.contains(service)) << "no page-side member";
    // All or nothing: a service offers every command of its manifest, or none yet; a service
    // being built offers a part of them, and exactly those that it has not yet are named.
    if (const auto later = commands_written_later.find(service); later != commands_written_later.end()) {
      Names offered_and_later = native.at(service);
      offered_and_later.insert(later->second.begin(), later->second.end());
      EXPECT_EQ(offered_and_later, commands);
      for (const auto& name : later->second) EXPECT_FALSE(native.at(service).contains(name)) << name;
    } else if (!native.at(service).empty()) {
      EXPECT_EQ(native.at(service), commands);
    }
    EXPECT_EQ(page.at(service), native.at(service));
  }
  EXPECT_EQ(native.size(), manifests.size());
  EXPECT_EQ(page.size(), manifests.size());
  // The services that work today.
  for (const char* working : {"event", "fs", "os", "path", "process", "resources", "store"})
    EXPECT_FALSE(native.at(working).empty()) << working;
}

}  // namespace
