// For every page service: its native table, the commands of its permission manifest and the
// page-side table from which its functions are made agree: the page side names no command that
// the native side lacks and misses none that it offers. A service offers all of its manifest's
// commands or, until its commands are written, none.

#include "context/grants.hpp"
#include "context/manifests.hpp"
#include "tests/support/all_services.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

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
  std::map<std::string, Names> out;
  for (const auto& plugin : test_support::all_page_services()) {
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

// The page-side tables: each service script's declarations, as tests/js/page_table.mjs reads
// them with Node.
std::map<std::string, Names> page_commands() {
  std::map<std::string, Names> out;
  const std::string command = std::string("'") + DOVRIN_NODE_EXECUTABLE + "' '" + DOVRIN_SOURCE_DIR +
                              "/tests/js/page_table.mjs'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) text.append(buffer, n);
  const int status = pclose(pipe.release());
  if (status != 0) {
    ADD_FAILURE() << command << " ended with status " << status << " (is Node installed?)";
    return out;
  }
  const auto tables = nlohmann::json::parse(text);
  for (const auto& [service, commands] : tables.items()) {
    auto& names = out[service];
    for (const auto& c : commands)
      EXPECT_TRUE(names.insert(c.get<std::string>()).second) << service << " declares " << c << " twice on the page side";
  }
  return out;
}

// The commands of services being built that they do not offer yet.
const std::map<std::string, Names> commands_written_later = {};

// Services that offer only the commands that the application's permission table grants to
// pages: the others would be refused to every page before they reached the service.
const Names offer_only_granted = {"app", "webview", "window"};

// The commands of `service` that the permission table grants.
Names granted_commands(const std::string& service) {
  Names out;
  auto plan = context::resolve_permission_list(context::make_manifests(), context::permission_list());
  EXPECT_TRUE(plan.has_value());
  if (!plan) return out;
  const std::string prefix = "plugin:" + service + "|";
  for (const auto& [key, grants] : plan->allowed)
    if (key.starts_with(prefix)) out.insert(key.substr(prefix.size()));
  return out;
}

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
    const Names expected = offer_only_granted.contains(service) ? granted_commands(service) : commands;
    if (offer_only_granted.contains(service))
      for (const auto& c : expected) EXPECT_TRUE(commands.contains(c)) << c << " is granted but not in the manifest";
    if (const auto later = commands_written_later.find(service); later != commands_written_later.end()) {
      Names offered_and_later = native.at(service);
      offered_and_later.insert(later->second.begin(), later->second.end());
      EXPECT_EQ(offered_and_later, expected);
      for (const auto& name : later->second) EXPECT_FALSE(native.at(service).contains(name)) << name;
    } else if (!native.at(service).empty()) {
      EXPECT_EQ(native.at(service), expected);
    }
    for (const auto& c : page.at(service))
      EXPECT_TRUE(native.at(service).contains(c)) << "the page side declares " << c << ", which the native table lacks";
    for (const auto& c : native.at(service))
      EXPECT_TRUE(page.at(service).contains(c)) << "the native table offers " << c << ", which the page side misses";
  }
  EXPECT_EQ(native.size(), manifests.size());
  EXPECT_EQ(page.size(), manifests.size());
  // The services that work today.
  for (const char* working : {"app", "event", "fs", "os", "path", "process", "resources", "store", "window", "image", "menu", "http", "dialog", "webview", "tray"})
    EXPECT_FALSE(native.at(working).empty()) << working;
}

}  // namespace
