#pragma once
// A window backend that records every operation and query of its windows (the shared fake) as
// one line ("move main 11 21"), answers queries as scripted and fails the operations it is told to
// fail. The test thread is the main thread, so operations reach the backend within the call.

#include "shell/core/main_queue.hpp"
#include "shell/core/windows.hpp"
#include "tests/support/fake_window.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace init_test {

// The shared fake window, whose calls this manager records and fails.
using FakeWindow = test_support::FakeWindow;

class FakeWindowManager : public shell::WindowManager {
 public:
  FakeWindowManager() { shell::mark_main_thread(); }

  std::vector<std::string> calls;
  std::optional<shell::WindowPlan> built_plan;
  std::shared_ptr<FakeWindow> built;  // the window that build_window made last
  std::set<std::string> failing;      // operation names that answer an error
  std::map<std::string, std::expected<bool, std::string>> answers{
      {"maximized", false}, {"minimized", false}, {"fullscreen", false}};
  // Called at each query, before it answers (to look at the store at that moment).
  std::function<void(const std::string& query)> on_query;

  // A handle of a window that the manager does not list.
  std::shared_ptr<FakeWindow> window(const std::string& label) { return make_window(label); }

  // Records a window's call as "move main 11 21" and fails the operations in `failing`; queries
  // answer from `answers`.
  test_support::RecordCall recorder() {
    return [this](const test_support::WindowCall& c) -> shell::OpResult {
      calls.push_back(c.name + " " + c.window + (c.args.empty() ? "" : " " + c.args));
      if (c.name.starts_with("ask ")) {
        if (on_query) on_query(c.name.substr(4));
      } else if (failing.contains(c.name)) {
        return std::unexpected(std::string("the event loop has ended"));
      }
      return {};
    };
  }
  // A window of this manager: its calls recorded, its queries answered from `answers`.
  template <class W = FakeWindow>
  std::shared_ptr<W> make_window(const std::string& label) {
    auto w = std::make_shared<W>(label, recorder());
    w->query_answer = [this](std::string_view what) { return answers.at(std::string(what)); };
    return w;
  }

  // Opens windows with these labels, in order, as if the application had built them earlier.
  void open(const std::vector<std::string>& labels) {
    for (const auto& label : labels) {
      shell::WindowConfig config;
      config.label = label;
      if (!build_window(shell::WindowPlan{config, {}})) ADD_FAILURE() << "cannot open " << label;
    }
    calls.clear();
    built_plan.reset();
  }

 protected:
  std::expected<shell::WindowPlan, std::string> window_from_configuration_impl(const shell::WindowConfig& c) override {
    calls.push_back("plan " + c.label);
    if (failing.contains("plan")) return std::unexpected("no plan today");
    return shell::WindowPlan{c, {}};
  }
  std::expected<shell::WindowRef, std::string> build_window_impl(shell::WindowPlan plan) override {
    calls.push_back("build " + plan.config.label);
    if (failing.contains("build")) return std::unexpected("no display");
    built_plan = plan;
    built = make_window(plan.config.label);
    return built;
  }
};

}  // namespace init_test
