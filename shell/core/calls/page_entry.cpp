/*
 * Describes each command row that is not written by hand as a JSON object and returns them in one
 * array. Each object gets its command name, optional page name, and either just an internal flag
 * or a shape: the resource classes it acts on, positional arguments, named options and base-folder
 * options. The resource classes come from the page entry's own words or else from the first
 * argument's resource classes, and that first argument is then left out of the shape.
 */
#include "shell/core/calls/page_entry.hpp"

#include "shell/core/calls/service.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace shell {
namespace {

// Splits on single spaces and skips empty words: "a  b " gives ["a", "b"].
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space != 0) out.emplace_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

// One name becomes a plain string; none or several become an array.
nlohmann::json one_or_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return std::string(names[0]);
  nlohmann::json out = nlohmann::json::array();
  for (auto n : names) out.push_back(std::string(n));
  return out;
}

nlohmann::json entry_of(const CommandRow& row) {
  const PageEntry& page = row.page;
  nlohmann::json e = {{"command", std::string(row.name)}};
  if (!page.name.empty()) e["name"] = std::string(page.name);
  // An internal command is described by its names and the flag only.
  if (page.internal) {
    e["internal"] = true;
    return e;
  }
  auto members = row.arguments;
  if (!page.of.empty()) {
    const auto classes = words(page.of);
    e["of"] = classes.size() == 1 ? nlohmann::json(classes[0]) : nlohmann::json(classes);
    // The first argument is taken as the resource handle and dropped; e.g. of "File Dir" gives
    // ["File","Dir"].
    members = members.subspan(members.empty() ? 0 : 1);
  } else if (!members.empty() && members[0].resource && !members[0].resource_classes.empty()) {
    e["of"] = one_or_list(members[0].resource_classes);
    members = members.subspan(1);
  }
  const auto named_options = words(page.options);
  nlohmann::json args = nlohmann::json::array(), options = nlohmann::json::array();
  std::vector<std::string> based;
  for (const auto& m : members) {
    const std::string key(m.key);
    // A member named "options" with members of its own is nested: its inner keys become options,
    // and "nest" names it.
    if (key == "options" && !m.members.empty()) {
      e["nest"] = key;
      for (const auto& inner : m.members) options.push_back(std::string(inner.key));
    } else if (std::ranges::find(named_options, key) != named_options.end()) {
      options.push_back(key);
    } else {
      // An optional argument is marked by a trailing "?".
      args.push_back(m.optional ? key + "?" : key);
      if (m.takes_base_folder) based.push_back(key);
    }
  }
  nlohmann::json bases = nlohmann::json::object();
  for (const auto& path : based) {
    // Example: one based argument "path" gives option "baseDir"; two, "from" and "to", give
    // "fromBaseDir" and "toBaseDir", and bases maps each argument to its option.
    const std::string option = based.size() == 1 ? "baseDir" : path + "BaseDir";
    bases[path] = option;
    options.push_back(option);
  }
  // "rest" is used only when there is exactly one positional argument; otherwise the rest flag is
  // ignored and "args" is written.
  if (page.rest && args.size() == 1)
    e["rest"] = args[0];
  else if (!args.empty())
    e["args"] = std::move(args);
  if (!options.empty()) e["options"] = std::move(options);
  if (!bases.empty()) e["bases"] = std::move(bases);
  if (!page.answer.empty()) e["answer"] = std::string(page.answer);
  return e;
}

}  // namespace

nlohmann::json page_entries(std::span<const CommandRow> rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows)
    if (!row.page.by_hand) out.push_back(entry_of(row));
  return out;
}

}  // namespace shell
