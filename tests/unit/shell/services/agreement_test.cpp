// For every page service: its native table, the commands of its permission manifest and the
// page-side table from which its functions are made (the plain entries made from the rows, and
// those that the service script writes by hand) agree: the page side names no command that the
// native side lacks and misses none that it offers, and each function that api.js makes sends
// the keys that its row's argument record reads. A service offers all of its manifest's
// commands or, until its commands are written, none.

#include "context/grants.hpp"
#include "context/manifests.hpp"
#include "shell/core/calls/service.hpp"
#include "shell/services/store/store.hpp"
#include "tests/support/all_services.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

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

// What tests/js/page_table.mjs prints with Node, given `flags`, as JSON (null when it fails).
nlohmann::json run_page_table(const std::string& flags) {
  const std::string command = std::string("DOVRIN_PAGE_ENTRIES='") + DOVRIN_PAGE_ENTRIES + "' '" +
                              DOVRIN_NODE_EXECUTABLE + "' '" + DOVRIN_SOURCE_DIR + "/tests/js/page_table.mjs'" + flags;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return nullptr;
  }
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) text.append(buffer, n);
  const int status = pclose(pipe.release());
  if (status != 0) {
    ADD_FAILURE() << command << " ended with status " << status << " (is Node installed?)";
    return nullptr;
  }
  return nlohmann::json::parse(text);
}

// The page-side tables: each service script's declarations, as tests/js/page_table.mjs reads
// them with Node.
std::map<std::string, Names> page_commands() {
  std::map<std::string, Names> out;
  const auto tables = run_page_table("");
  if (tables.is_null()) return out;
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
    if (offer_only_granted.contains(service)) {
      for (const auto& c : expected) EXPECT_TRUE(commands.contains(c)) << c << " is granted but not in the manifest";
    }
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

// Where a page entry of a command made by api.js (shell/js/api.js) and the argument record of
// its native row disagree: the keys that the function sends, whether each may be left out, the
// positional members and options, and the classes of the resource it is called on. Empty when
// they agree. `classes` maps the service's classes keyed by a member to that member.
std::vector<std::string> disagreements(const nlohmann::json& entry, const nlohmann::json& classes,
                                       std::span<const shell::ArgumentMember> members) {
  std::vector<std::string> out;
  auto find = [](std::span<const shell::ArgumentMember> in, std::string_view key) -> const shell::ArgumentMember* {
    for (const auto& m : in)
      if (m.key == key) return &m;
    return nullptr;
  };
  // The top-level keys that the function sends: true when in every call.
  std::map<std::string, bool, std::less<>> sent;
  auto needs = [&](std::string_view key, std::string_view as) -> const shell::ArgumentMember* {
    const auto* m = find(members, key);
    if (!m) out.push_back("the page sends " + std::string(as) + " `" + std::string(key) + "`, which the native record lacks");
    return m;
  };
  const auto of = entry.at("of").get<std::vector<std::string>>();
  if (!of.empty()) {
    if (classes.contains(of[0])) {
      // An object that stands for what the native side knows by a member (a window by its
      // label); the object of the calling one sends none.
      const auto key = classes.at(of[0]).get<std::string>();
      if (const auto* m = needs(key, "the key member"); m && !m->optional)
        out.push_back("`" + key + "` is left out for the calling one, but the native side requires it");
      sent[key] = false;
    } else {
      const auto* m = needs("rid", "the resource id");
      if (m && (!m->resource || m->optional || m->sequence))
        out.push_back("`rid` is one required resource on the page side, not on the native side");
      if (m)
        for (const auto& c : of)
          if (std::ranges::find(m->resource_classes, c) == m->resource_classes.end())
            out.push_back("the page calls it on " + c + " objects, which the native resource is not");
      sent["rid"] = true;
    }
  }
  if (!entry.at("rest").is_null()) {
    const auto rest = entry.at("rest").get<std::string>();
    if (const auto* m = needs(rest, "all the arguments as"); m && (m->optional || !m->sequence))
      out.push_back("`" + rest + "` takes all the arguments as a list on the page side, a required sequence natively");
    sent[rest] = true;
  }
  const auto& bases = entry.at("bases");
  for (const auto& a : entry.at("args")) {
    std::string name = a.get<std::string>();
    const bool may_leave_out = name.ends_with('?');
    if (may_leave_out) name.pop_back();
    sent[name] = !may_leave_out;
    const auto* m = needs(name, "the positional member");
    if (!m) continue;
    if (may_leave_out && !m->optional)
      out.push_back("the page may leave out `" + name + "`, which the native side requires");
    if (!may_leave_out && m->optional)
      out.push_back("the page requires `" + name + "`, which the native side takes as optional");
    if (bases.contains(name) && !m->takes_base_folder)
      out.push_back("the page sends `" + name + "` with a base folder, which the native side does not take");
  }
  std::set<std::string> base_options;
  for (const auto& [param, option] : bases.items()) base_options.insert(option.get<std::string>());
  const auto& nest = entry.at("nest");
  std::span<const shell::ArgumentMember> option_members = members;
  if (!nest.is_null()) {
    const auto name = nest.get<std::string>();
    const auto* m = needs(name, "the options under");
    if (m && (!m->optional || m->members.empty()))
      out.push_back("the options go under `" + name + "` when given, which natively is no optional record");
    if (m) option_members = m->members;
    sent[name] = false;
  }
  for (const auto& o : entry.at("options")) {
    const auto option = o.get<std::string>();
    if (base_options.contains(option)) continue;
    const auto* m = find(option_members, option);
    if (!m)
      out.push_back("the page takes the option `" + option + "`, which the native record lacks");
    else if (!m->optional)
      out.push_back("the page takes `" + option + "` as an option, which the native side requires");
    if (nest.is_null()) sent.emplace(option, false);
  }
  for (const auto& m : members) {
    const auto it = sent.find(m.key);
    if (it == sent.end())
      out.push_back("the native side reads `" + std::string(m.key) + "`, which the page never sends");
    else if (!m.optional && !it->second)
      out.push_back("the native side requires `" + std::string(m.key) + "`, which the page may leave out");
  }
  return out;
}

TEST(ServiceAgreement, PageEntriesSendWhatTheNativeRecordsRead) {
  const auto tables = run_page_table(" --arguments");
  ASSERT_FALSE(tables.is_null());
  std::size_t checked = 0;
  for (const auto& plugin : test_support::all_page_services()) {
    auto* service = dynamic_cast<shell::Service*>(plugin.get());
    ASSERT_NE(service, nullptr);
    const std::string name(service->name());
    ASSERT_TRUE(tables.contains(name)) << name;
    const auto& table = tables.at(name);
    for (const auto& entry : table.at("entries")) {
      const auto command = entry.at("command").get<std::string>();
      const auto* row = service->find_command(command);
      if (!row) continue;  // named by NativeTablesManifestsAndPageSidesAgree
      // A row that leaves its entry to the service script has one there, and only such a row.
      EXPECT_EQ(entry.at("byHand").get<bool>(), row->page.by_hand)
          << name << "." << command << (row->page.by_hand ? ": its row leaves the entry to the service script, which lacks it"
                                                          : ": the service script writes an entry that its row makes");
      // Functions of their own and the service script's own commands shape their arguments
      // themselves.
      if (entry.at("ownFunction").get<bool>() || entry.at("internal").get<bool>()) continue;
      ++checked;
      for (const auto& d : disagreements(entry, table.at("classes"), row->arguments))
        ADD_FAILURE() << name << "." << command << ": " << d;
    }
  }
  EXPECT_GT(checked, 100u);
}

// The check finds a key renamed on one side, an optional member that the other side requires,
// and a resource of another class, on records described as the command framework describes them.
struct DemoPath {
  std::string path;
  static constexpr bool takes_base_folder = true;
  static std::expected<DemoPath, std::string> from_argument(const nlohmann::json&) { return DemoPath{}; }
};
struct DemoOptions {
  std::optional<bool> recursive;
  static constexpr auto fields() { return std::tuple{shell::field("recursive", &DemoOptions::recursive)}; }
};
struct DemoArgs {
  shell::Resource<shell::Store> rid;
  DemoPath path;
  std::optional<std::uint32_t> len;
  std::optional<DemoOptions> options;
  static constexpr auto fields() {
    return std::tuple{shell::field("rid", &DemoArgs::rid), shell::field("path", &DemoArgs::path),
                      shell::field("len", &DemoArgs::len), shell::field("options", &DemoArgs::options)};
  }
};

TEST(ServiceAgreement, TheArgumentCheckFindsEachKindOfDisagreement) {
  const auto members = shell::argument_members<DemoArgs>();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].resource_classes.size(), 1u);
  EXPECT_TRUE(members[1].takes_base_folder);
  EXPECT_TRUE(members[2].optional);
  EXPECT_EQ(members[3].members.size(), 1u);
  const auto entry = [](nlohmann::json change) {
    nlohmann::json e = {{"command", "demo"}, {"of", {"Store"}}, {"args", {"path", "len?"}}, {"rest", nullptr},
                        {"options", {"recursive", "baseDir"}}, {"bases", {{"path", "baseDir"}}}, {"nest", "options"}};
    e.update(change);
    return e;
  };
  const nlohmann::json no_classes = nlohmann::json::object();
  EXPECT_EQ(disagreements(entry(nlohmann::json::object()), no_classes, members), std::vector<std::string>{});
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"args", {"file", "len?"}}}, "the page sends the positional member `file`, which the native record lacks"},
      {{{"args", {"path", "len"}}}, "the page requires `len`, which the native side takes as optional"},
      {{{"args", {"path?", "len?"}}}, "the page may leave out `path`, which the native side requires"},
      {{{"args", {"path"}}}, "the native side reads `len`, which the page never sends"},
      {{{"options", {"recursive", "force", "baseDir"}}}, "the page takes the option `force`, which the native record lacks"},
      {{{"of", {"FileHandle"}}}, "the page calls it on FileHandle objects, which the native resource is not"},
      {{{"of", nlohmann::json::array()}}, "the native side reads `rid`, which the page never sends"},
      {{{"nest", nullptr}}, "the page takes the option `recursive`, which the native record lacks"},
  };
  for (const auto& [change, expected] : cases) {
    SCOPED_TRACE(change.dump());
    const auto found = disagreements(entry(change), no_classes, members);
    if (expected.empty())
      EXPECT_EQ(found, std::vector<std::string>{});
    else
      EXPECT_NE(std::ranges::find(found, expected), found.end()) << ::testing::PrintToString(found);
  }
}

// The entries that rows make, by the rules of shell/core/calls/page_entry.hpp.
struct DemoPoints {
  std::optional<std::string> label;
  std::vector<double> points;
  std::optional<std::string> unit;
  static constexpr auto fields() {
    return std::tuple{shell::field("label", &DemoPoints::label), shell::field("points", &DemoPoints::points),
                      shell::field("unit", &DemoPoints::unit)};
  }
};

struct DemoPaths {
  std::vector<std::string> paths;
  static constexpr auto fields() { return std::tuple{shell::field("paths", &DemoPaths::paths)}; }
};
shell::CommandResult demo(shell::PageCall&, const DemoArgs&) { return nullptr; }
shell::CommandResult demo_points(shell::PageCall&, const DemoPoints&) { return nullptr; }
shell::CommandResult demo_paths(shell::PageCall&, const DemoPaths&) { return nullptr; }

TEST(PageEntries, AreMadeFromTheRecordAndWhatTheRowAdds) {
  static constexpr shell::CommandRow rows[] = {
      shell::command<&demo>("trim", {.answer = "lookup"}),
      shell::command<&demo>("make_demo", {.name = "Demo.make", .of = "Store Other", .answer = "Store[]"}),
      shell::command<&demo_points>("plot", {.of = "Window", .options = "unit"}),
      shell::command<&demo_points>("plot_here"),
      shell::command<&demo_paths>("join", {.rest = true}),
      shell::command<&demo>("next", {.internal = true}),
      shell::command<&demo>("written", {.by_hand = true}),
  };
  const auto entries = shell::page_entries(rows);
  const auto expected = nlohmann::json::parse(R"([
    {"command": "trim", "of": "Store", "args": ["path", "len?"], "options": ["recursive", "baseDir"],
     "bases": {"path": "baseDir"}, "nest": "options", "answer": "lookup"},
    {"command": "make_demo", "name": "Demo.make", "of": ["Store", "Other"], "args": ["path", "len?"],
     "options": ["recursive", "baseDir"], "bases": {"path": "baseDir"}, "nest": "options", "answer": "Store[]"},
    {"command": "plot", "of": "Window", "args": ["points"], "options": ["unit"]},
    {"command": "plot_here", "args": ["label?", "points", "unit?"]},
    {"command": "join", "rest": "paths"},
    {"command": "next", "internal": true}
  ])");
  EXPECT_EQ(entries, expected) << entries.dump(2);
}

}  // namespace
