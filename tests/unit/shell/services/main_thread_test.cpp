// No row that runs on the main thread blocks it. Every such row of every page service is called on
// a thread marked as the main thread, with the blocking check recording instead of ending the
// process; a row whose handler, or the reading of its arguments, reached a blocking call (a file,
// a decoder, a child, a library loaded) is named. A row planted to read a file on the main thread
// is caught the same way, and the same read on the blocking pool is not.

#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/bytes/regular_file.hpp"
#include "tests/support/all_services.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using nlohmann::json;

class MainThreadRows : public testing::Test {
 protected:
  void SetUp() override {
    if (!shell::thread_checks) GTEST_SKIP() << "the blocking check holds in debug and sanitizer builds only";
    std::ofstream(file) << "{\"a\": 1}";
    shell::mark_main_thread();
  }
  void TearDown() override { std::filesystem::remove(file); }

  // Arguments that reach as far into a handler as generic values do: none, and a value for each
  // key that the services' records commonly take (a real file for a path).
  std::vector<json> argument_sets() const {
    return {json::object(),
            {{"path", file.string()}, {"paths", {file.string()}}, {"label", "main"}, {"text", "x"}, {"id", "x"},
             {"key", "k"}, {"value", 1}, {"event", "e"}, {"directory", "home"}, {"rid", 1}, {"kind", "MenuItem"},
             {"bytes", json::binary({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})}}};
  }

  // The blocking calls that the main-thread rows of `service` made on the main thread, each as
  // "command: function".
  std::vector<std::string> blocking_rows(shell::Service& service) {
    std::vector<std::string> found;
    for (const auto& row : service.commands()) {
      if (row.runs_on != shell::RunsOn::main_thread) continue;
      for (const auto& arguments : argument_sets()) {
        test_support::RecordedCall recorded("plugin:" + std::string(service.name()) + "|" + std::string(row.name),
                                            arguments, test_support::Caller{app});
        EXPECT_TRUE(service.handle_command(row.name, std::move(recorded.call))) << row.name;
        // What a row hands back to the main thread (its handler, once costly arguments are read
        // on the blocking pool) runs here.
        for (int i = 0; i < 2000 && recorded.answers().empty(); ++i) {
          shell::run_main_queue();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto& function : recorder.take()) found.push_back(std::string(row.name) + ": " + function);
      }
    }
    return found;
  }

  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("main-thread-rows-" + std::to_string(::getpid()) + ".json");
  shell::AppHandle app = std::make_shared<shell::App>();
  shell::BlockingCallRecorder recorder;
};

TEST_F(MainThreadRows, NoRowOfAnyServiceBlocksTheMainThread) {
  std::size_t rows = 0;
  for (const auto& plugin : test_support::all_page_services()) {
    auto* service = dynamic_cast<shell::Service*>(plugin.get());
    ASSERT_NE(service, nullptr) << plugin->name();
    for (const auto& row : service->commands()) rows += row.runs_on == shell::RunsOn::main_thread;
    EXPECT_EQ(blocking_rows(*service), std::vector<std::string>{}) << service->name();
  }
  EXPECT_GT(rows, 100u);  // the check reached the tables
}

struct PathArgs {
  std::string path;
  static constexpr auto fields() { return std::tuple{shell::field("path", &PathArgs::path)}; }
};
shell::CommandResult read_file(shell::PageCall&, const PathArgs& a) {
  auto opened = shell::open_regular_file(a.path);
  if (!opened) return std::unexpected(std::string("cannot open"));
  ::close(opened->fd);
  return opened->size;
}
constexpr shell::CommandRow planted_rows[] = {
    shell::command<&read_file>("read_on_main"),
    shell::command<&read_file>("read_on_pool", shell::RunsOn::blocking_pool),
};

TEST_F(MainThreadRows, ARowThatReadsAFileOnTheMainThreadIsNamed) {
  auto planted = std::make_shared<shell::TableService>("planted", planted_rows);
  const auto found = blocking_rows(*planted);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].starts_with("read_on_main: ")) << found[0];
  EXPECT_NE(found[0].find("open_regular_file"), std::string::npos) << found[0];
  // The row on the blocking pool read the file as well, where it may.
  auto answer = test_support::call_service(*planted, "read_on_pool", json{{"path", file.string()}}, {app});
  EXPECT_EQ(answer, test_support::resolved(8));
}

}  // namespace
