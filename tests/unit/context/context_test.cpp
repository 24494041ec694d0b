// The generated application context: its record, the gate's answers on the application's own
// tables, and the fatal stop of the builder.

#include "context/config.hpp"
#include "context/context.hpp"
#include "context/icon.hpp"
#include "shell/core/lifetime/fatal.hpp"
#include "shell/js/scripts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using ::testing::ElementsAre;

class ContextTest : public ::testing::Test {
 protected:
  // The context is built once for the suite and shared read-only by its tests; the empty argument
  // is an empty asset table.
  static void SetUpTestSuite() { context_ = new shell::GeneratedContext(context::build_context({})); }
  static void TearDownTestSuite() { delete context_; }
  static const shell::GeneratedContext& ctx() { return *context_; }
  // Created in SetUpTestSuite and deleted in TearDownTestSuite.
  static shell::GeneratedContext* context_;
};
shell::GeneratedContext* ContextTest::context_ = nullptr;

TEST_F(ContextTest, ConfigurationRecord) {
  const shell::ConfigurationRecord& c = ctx().config;
  EXPECT_EQ(c.product_name, "Dovrin");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.identifier, "com.brenvolt.dovrin");
  EXPECT_FALSE(c.first_shell_text || c.second_shell_text);
  EXPECT_TRUE(c.app.windows.empty());
  EXPECT_TRUE(c.app.with_global_page_api);
  EXPECT_FALSE(c.app.tray_icon);
  const shell::SecuritySettings& s = c.app.security;
  EXPECT_FALSE(s.csp || s.dev_csp || s.headers);
  EXPECT_FALSE(s.freeze_prototype);
  // If the variant does not hold the bool alternative, std::get throws bad_variant_access and the
  // test fails.
  EXPECT_EQ(std::get<bool>(s.keep_csp_unmodified), true);
  EXPECT_THAT(std::get<std::vector<std::string>>(s.asset_addresses.path_scope),
              ElementsAre("**/*", "asset://localhost/**"));
  EXPECT_FALSE(s.asset_addresses.enabled);
  EXPECT_EQ(s.isolation, shell::PageIsolation::Brownfield);
  EXPECT_TRUE(s.capabilities.empty());
  ASSERT_TRUE(c.build.frontend);
  // The frontend must be the folder alternative of its variant.
  EXPECT_EQ(std::get<shell::FrontendFolder>(*c.build.frontend).path, "../src");
  EXPECT_FALSE(c.build.dev_address);
  EXPECT_THAT(c.bundle.icons, ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                          "icons/icon.icns", "icons/icon.ico"));
  EXPECT_TRUE(c.plugins.empty());
}

TEST_F(ContextTest, PackageInformation) {
  const shell::PackageInfo& p = ctx().package;
  EXPECT_EQ(p.name, "Dovrin");
  EXPECT_NE(p.name.data(), ctx().config.product_name->data());  // a copy of its own
  // The parentheses keep the commas of the braced value inside a single macro argument.
  EXPECT_EQ(p.version, (shell::SemanticVersion{1, 0, 0, "", ""}));
  EXPECT_EQ(p.version.to_string(), "1.0.0");
  EXPECT_EQ(p.authors, "brenvolt");
  EXPECT_EQ(p.package_name, "dovrin");
  EXPECT_FALSE(p.description.empty());
}

TEST_F(ContextTest, IconIsBorrowedThirtyTwoSquareRgba) {
  ASSERT_TRUE(ctx().default_window_icon);
  const shell::Image& icon = *ctx().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_TRUE(icon.borrowed());
  // The size follows from the dimensions: 32 × 32 pixels × 4 RGBA bytes = 4096.
  ASSERT_EQ(icon.bytes().size(), 4096u);
  // An equal data pointer shows the pixels are borrowed from window_icon_pixels, not copied.
  EXPECT_EQ(icon.bytes().data(), context::window_icon_pixels().data());
  // Pixels are stored row by row, so pixel(10, 16) starts at byte (16 * 32 + 10) * 4 = 2088.
  auto pixel = [&](int x, int y) { return std::span(icon.bytes()).subspan((y * 32 + x) * 4, 4); };
  // Index 3 of a pixel is its alpha.
  EXPECT_EQ(pixel(0, 0)[3], 0) << "corners are transparent";
  EXPECT_EQ(pixel(31, 31)[3], 0);
  auto bar = pixel(10, 16);  // the letter's stem: opaque white
  EXPECT_THAT(std::vector<int>(bar.begin(), bar.end()), ElementsAre(255, 255, 255, 255));
  auto ground = pixel(4, 16);  // the background: opaque, blue the strongest colour
  EXPECT_EQ(ground[3], 255);
  // Indexes 0, 1 and 2 are red, green and blue.
  EXPECT_GT(ground[2], ground[0]);
  EXPECT_GT(ground[2], ground[1]);
  EXPECT_FALSE(ctx().bytes);
}

TEST_F(ContextTest, PageScriptsAreTheEmbeddedOnesBorrowed) {
  ASSERT_TRUE(ctx().page_api_scripts);
  auto scripts = *ctx().page_api_scripts;
  auto embedded = shell::js::page_api_scripts();
  // The core, the maker of the service members, the scripts of the nine services that write part
  // of their page side by hand, then the plain entries of all fifteen, made when it was built.
  ASSERT_EQ(embedded.size(), 11u);
  // The context lists one script more than the embedded list. The first 11 must share storage with
  // the embedded ones, and the twelfth with the generated one from context::page_api_scripts().
  ASSERT_EQ(scripts.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(scripts[i].data(), i < 11 ? embedded[i].data() : context::page_api_scripts()[i].data()) << i;
    EXPECT_TRUE(scripts[i].ends_with('\n')) << i;
  }
  // The twelfth script is the one that makes the plain entries.
  EXPECT_NE(scripts[11].find("api.__plain({\"app\":"), std::string_view::npos);
}

TEST(ContextAssetsTest, AssetTableIsStoredUnchanged) {
  static constexpr std::string_view hashes[] = {"'sha256-abc'"};
  // Only the second asset carries CSP hashes.
  static constexpr shell::EmbeddedAsset assets[] = {{"a.js", "1;", {}}, {"index.html", "<p>", hashes}};
  shell::GeneratedContext c = context::build_context(shell::EmbeddedAssetTable(assets));
  ASSERT_NE(c.assets, nullptr);
  // list() must return the caller's array itself, at the same address.
  EXPECT_EQ(c.assets->list().data(), assets);
  // A leading slash is accepted, so "/index.html" finds "index.html"; the bytes point into the
  // original table.
  EXPECT_EQ(c.assets->get("/index.html")->bytes.data(), assets[1].bytes.data());
  EXPECT_THAT(c.assets->csp_hashes("index.html"), ElementsAre("'sha256-abc'"));
  EXPECT_FALSE(c.assets->get("missing.html"));
  // Unknown paths give an empty result from get and an empty hash list.
  EXPECT_TRUE(c.assets->csp_hashes("missing.html").empty());

  // An empty table still gives a non-null asset object whose list is empty.
  shell::GeneratedContext empty = context::build_context({});
  ASSERT_NE(empty.assets, nullptr);
  EXPECT_TRUE(empty.assets->list().empty());
}

// --- the gate on the application's own tables ---

struct Call {
  std::string command;
  std::string window;
  std::string page;  // "" for a local page, else the calling frame's address
  // Whether the gate is expected to admit the call.
  bool admitted;
  // How many entries the decision is expected to carry.
  std::size_t entries;
};

TEST_F(ContextTest, GateAnswers) {
  const std::vector<Call> calls = {
      // Application commands: local pages pass without the table, remote pages never.
      {"download_file", "main", "", true, 0},
      {"download_file", "main", "https://example.com/", false, 0},
      {"no_such_command", "main", "", true, 0},
      // Page-service commands with a key: every window, local and the four remote kinds.
      {"plugin:app|app_hide", "main", "", true, 1},
      {"plugin:app|app_hide", "other-window", "", true, 1},
      {"plugin:app|app_hide", "main", "https://example.com:8443/a?b#c", true, 1},
      {"plugin:app|app_hide", "main", "http://127.0.0.1:9/x", true, 1},
      {"plugin:app|app_hide", "main", "file:///tmp/page.html", true, 1},
      {"plugin:app|app_hide", "main", "asset://localhost/index.html", true, 1},
      {"plugin:fs|copy_file", "PreView", "", true, 9},
      {"plugin:fs|copy_file", "main", "https://example.com/", true, 9},
      // Other schemes and hosts match no remote pattern.
      {"plugin:app|app_hide", "main", "ftp://example.com/", false, 0},
      {"plugin:app|app_hide", "main", "asset://elsewhere/index.html", false, 0},
      {"plugin:app|app_hide", "main", "data:text/html,hi", false, 0},
      // Commands without a key are refused to every page.
      {"plugin:app|set_dock_visibility", "main", "", false, 0},
      {"plugin:app|set_dock_visibility", "main", "https://example.com/", false, 0},
      {"plugin:os|arch", "main", "", false, 0},
      {"plugin:nothing|at_all", "main", "", false, 0},
      {"plugin:", "main", "", false, 0},
  };
  for (const Call& call : calls) {
    std::optional<shell::Url> address;
    // An empty page stands for a local call, which has no address to parse.
    if (!call.page.empty()) {
      auto parsed = shell::parse_url(call.page);
      ASSERT_TRUE(parsed) << call.page;
      address = *parsed;
    }
    // The pointer refers to this iteration's optional and is used only by the decide call that
    // follows.
    shell::CallingPage page{.local = call.page.empty(), .address = address ? &*address : nullptr};
    shell::GateDecision d = ctx().gate.decide(call.command, call.window, "webview", page);
    // The messages name the command and the page so that a failing row can be found.
    EXPECT_EQ(d.admitted, call.admitted) << call.command << " from " << call.page;
    EXPECT_EQ(d.entries.size(), call.entries) << call.command << " from " << call.page;
  }
}

TEST_F(ContextTest, GateHandsOnTheScopeValues) {
  auto url = shell::parse_url("https://example.com/");
  ASSERT_TRUE(url);
  // The same checks run for a local page and for a remote https page, so the scope data must not
  // depend on the caller's kind.
  for (const shell::CallingPage& page : {shell::CallingPage{.local = true}, shell::CallingPage{.address = &*url}}) {
    shell::GateDecision fetch = ctx().gate.decide("plugin:http|fetch", "main", "main", page);
    ASSERT_TRUE(fetch.admitted);
    ASSERT_EQ(fetch.entries.size(), 3u);
    EXPECT_EQ(fetch.entries[2]->scope_id, 1u);
    std::vector<std::string> allowed;
    for (const shell::ScopeValue* v : fetch.allow) allowed.push_back(*v->text_at("url"));
    // ElementsAre also checks the order of the url values.
    EXPECT_THAT(allowed, ElementsAre("https://*:*", "file://*:*", "http://*:*", "asset://localhost/*"));
    EXPECT_TRUE(fetch.deny.empty());
    EXPECT_EQ(fetch.service_wide, nullptr) << "the fetch service has no service-wide scope";

    shell::GateDecision read = ctx().gate.decide("plugin:fs|read_file", "main", "main", page);
    ASSERT_TRUE(read.admitted);
    // read_file carries no per-command scope values; its scope comes only from the service-wide
    // one.
    EXPECT_TRUE(read.allow.empty() && read.deny.empty());
    ASSERT_NE(read.service_wide, nullptr);
    EXPECT_EQ(read.service_wide->allow.size(), 54u);
  }
}

// --- the fatal stop ---

struct BuildOutcome {
  // Set only when build_context returns normally.
  bool returned = false;
  std::optional<std::string> stop;  // the fatal stop's message
  std::string standard_error;
};

// Runs the builder with `texts` on a thread named like the context-creation thread, with the
// process's standard error caught in a file.
BuildOutcome build_on_named_thread(const context::ParsedTexts& texts) {
  BuildOutcome outcome;
  // Flushing before the redirect keeps earlier buffered output out of the capture.
  std::fflush(stderr);
  std::FILE* capture = std::tmpfile();
  // A copy of descriptor 2, so standard error can be restored afterwards.
  int saved = dup(STDERR_FILENO);
  // This redirects the whole process's standard error, including output from the builder's thread.
  dup2(fileno(capture), STDERR_FILENO);
  // A separate thread can carry the creation thread's name without renaming the test thread; the
  // report quotes this name.
  std::thread([&] {
    pthread_setname_np(pthread_self(), std::string(context::creation_thread_name).c_str());
    try {
      // Only FatalStop is caught. Any other exception escaping the thread function would call
      // std::terminate.
      context::build_context({}, texts);
      outcome.returned = true;
    } catch (const shell::FatalStop& stop) {
      outcome.stop = stop.message;
    }
  }).join();
  // A second flush makes the report reach the file before descriptor 2 is restored.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  // Rewinding lets the captured text be read from its start.
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) outcome.standard_error += static_cast<char>(c);
  std::fclose(capture);
  return outcome;
}

// The source line that a report names.
std::string reported_line(const std::string& file, std::size_t line) {
  std::ifstream in(std::string(DOVRIN_SOURCE_DIR) + "/" + file);
  std::string text;
  // Reads `line` lines, so text ends up holding the 1-based line that was named.
  for (std::size_t i = 0; i < line && std::getline(in, text); ++i) {
  }
  return text;
}

struct BadText {
  std::string name;
  context::ParsedTexts texts;
  std::string diagnostic;  // what the parser says about the text
  std::string step;        // what the reported source line does
};

TEST(ContextFatalStopTest, ParseFailureReportsThreadLocationAndDiagnostic) {
  // Each set of texts differs from the defaults in exactly one field, so each build fails at a
  // single parser.
  context::ParsedTexts bad_version, bad_label, bad_address;
  bad_version.version = "1.0";
  bad_label.window_labels[1] = "Pre[View";
  bad_address.remote_addresses[2] = "http://(\\d+):*";
  // The expected diagnostics come from the parsers themselves, so the test follows their wording.
  const std::vector<BadText> cases = {
      {"version", bad_version, shell::parse_semantic_version("1.0").error().diagnostic(), "parse_semantic_version"},
      {"label", bad_label, shell::parse_label_pattern("Pre[View").error().diagnostic(), "parse_label_pattern"},
      {"address", bad_address, shell::parse_remote_address_pattern("http://(\\d+):*").error().diagnostic(),
       "parse_remote_address_pattern"},
  };
  for (const BadText& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOutcome outcome = build_on_named_thread(c.texts);
    EXPECT_FALSE(outcome.returned);
    ASSERT_TRUE(outcome.stop);
    // One line on standard error, the same report the stop carries.
    EXPECT_EQ(outcome.standard_error, *outcome.stop + "\n");
    // "thread 'context-create' stopped at context/context.cpp:LINE:COLUMN: DIAGNOSTIC"
    const std::string prefix = "thread 'context-create' stopped at context/context.cpp:";
    ASSERT_TRUE(outcome.stop->starts_with(prefix)) << *outcome.stop;
    std::size_t line = 0, column = 0;
    int consumed = 0;
    ASSERT_EQ(std::sscanf(outcome.stop->c_str() + prefix.size(), "%zu:%zu: %n", &line, &column, &consumed), 2);
    EXPECT_GT(column, 0u);
    EXPECT_EQ(outcome.stop->substr(prefix.size() + consumed), c.diagnostic);
    // The reported source line must contain the call to the parser whose failure the stop reports.
    EXPECT_THAT(reported_line("context/context.cpp", line), ::testing::HasSubstr(c.step));
  }
}

TEST(ContextFatalStopTest, GoodTextsBuildWithoutAReport) {
  BuildOutcome outcome = build_on_named_thread({});
  EXPECT_TRUE(outcome.returned);
  EXPECT_FALSE(outcome.stop);
  // Good texts must leave standard error untouched.
  EXPECT_EQ(outcome.standard_error, "");
}

}  // namespace
