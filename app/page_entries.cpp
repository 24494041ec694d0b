// Writes the page-side entries that the native command tables make (shell/core/calls/page_entry.hpp)
// as the page script that hands them to the page API (shell/js/api.js), to the file named by its
// one argument. The build runs it and embeds the script after the service scripts, so the plain
// functions of every page service come from the one declaration of each command, its row.

#include "shell/core/calls/page_entry.hpp"
#include "shell/services/builtin_services.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: dovrin_page_entries <output.js>\n", stderr);
    return 2;
  }
  const auto plugins = shell::make_all_page_services();
  nlohmann::json table = nlohmann::json::object();
  for (const auto& plugin : plugins)
    if (auto* service = dynamic_cast<shell::Service*>(plugin.get()))
      table[std::string(service->name())] = shell::page_entries(service->commands());
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// The plain page-side entries of every page service, made from the native command tables when\n"
         "// the program was built: do not edit.\n"
         "(function () {\n"
         "  \"use strict\";\n"
         "  var api = window.__SHELL__;\n"
         "  if (!api || !api.__plain) return;\n"
         "  api.__plain("
      << table.dump() << ");\n})();\n";
  out.close();
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
