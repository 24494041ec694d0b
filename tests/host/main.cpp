// The test host: the application with what tests need to vary, read from the environment.
//   DOVRIN_TEST_SITE        the main window's address (a loopback page)
//   DOVRIN_TEST_ASSETS      a folder served as the embedded asset table (local pages)
//   DOVRIN_TEST_LOADER      the analytics loader's base address
//   DOVRIN_TEST_IDENTIFIER  the identifier (data folder and single-instance socket)
//   DOVRIN_TEST_FAIL        "context": a remote address pattern that does not parse;
//                           "menu": a menu builder that fails
//   DOVRIN_TEST_SERVICE     "1": pages may also call the page service "test"
//                           (tests/host/test_service.hpp)
// Page console lines are written to standard output.

#include "context/context.hpp"
#include "shell/core/runtime/shell.hpp"
#include "src/lib.hpp"
#include "src/utils/init.hpp"
#include "tests/host/test_service.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string env(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// Asset storage for the whole process: the table refers to it without copying.
std::vector<std::string> asset_paths, asset_bytes;
std::vector<shell::EmbeddedAsset> assets;

shell::EmbeddedAssetTable load_assets(const std::string& folder) {
  if (folder.empty()) return {};
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    files.emplace_back(fs::relative(entry.path(), folder).generic_string(), data.str());
  }
  std::sort(files.begin(), files.end());
  asset_paths.reserve(files.size());
  asset_bytes.reserve(files.size());
  for (auto& [path, bytes] : files) {
    asset_paths.push_back(path);
    asset_bytes.push_back(bytes);
  }
  for (std::size_t i = 0; i < files.size(); ++i) assets.push_back({asset_paths[i], asset_bytes[i], {}});
  return shell::EmbeddedAssetTable(assets);
}

std::string window_config, page_script;

}  // namespace

// The start-up benchmark measures this program's memory: the test service is there only when asked for.
const bool test_service = env("DOVRIN_TEST_SERVICE") == "1";

int main() {
  auto options = brenvolt_lib::product_start_options();
  const std::string fail = env("DOVRIN_TEST_FAIL");
  const std::string identifier = env("DOVRIN_TEST_IDENTIFIER");
  options.build_context = [fail, identifier](shell::EmbeddedAssetTable table) {
    context::ParsedTexts texts;
    if (fail == "context") texts.remote_addresses[1] = "https://(bad";
    auto ctx = context::build_context(std::move(table), texts);
    if (!identifier.empty()) ctx.config.identifier = identifier;
    if (test_service) ctx.gate = test_host::with_test_grants(ctx.gate);
    return ctx;
  };
  const std::string assets_folder = env("DOVRIN_TEST_ASSETS");
  options.make_assets = [assets_folder] { return load_assets(assets_folder); };
  if (fail == "menu")
    options.menu_builder = [](const shell::AppHandle&) -> std::expected<shell::MenuBarRef, std::string> {
      return std::unexpected(std::string("the menu component refused the cut item"));
    };
  window_config = brenvolt_lib::utils::init::make_main_window_config(env("DOVRIN_TEST_SITE", "app://localhost/index.html"));
  auto script = brenvolt_lib::utils::init::make_page_init_script(env("DOVRIN_TEST_LOADER", "http://127.0.0.1:9/gtag/js"),
                                                                 "G-TEST123");
  if (!script) {
    std::fprintf(stderr, "%s\n", script.error().c_str());
    return 2;
  }
  page_script = *script;
  options.setup = [](shell::AppHandle app) {
    if (test_service) test_host::install_test_service(app);
    return brenvolt_lib::utils::init::resolve_setup_with(std::move(app), window_config, page_script);
  };
  options.console_to_stdout = true;
  brenvolt_lib::run_with(std::move(options));
}
