#pragma once
// A window backend that records every operation and query as one line ("move main 11 21"),
// answers queries as scripted and fails the operations it is told to fail. The test thread is
// the main thread, so operations reach the backend within the call.

#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/platform/windows.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace init_test {

class FakeWindowManager;

class FakeWindow : public shell::Window {
 public:
  FakeWindow(std::string label, FakeWindowManager& manager) : Window(std::move(label)), manager_(manager) {}
  // A notification of this window, as the backend reports it (after queued requests have run).
  void emit(const shell::WindowEvent& event) {
    shell::run_main_queue();
    notify(event);
  }

 protected:
  shell::OpResult center_impl() override { return op("center"); }
  shell::OpResult move_impl(std::int32_t x, std::int32_t y) override {
    return op("move", std::to_string(x) + " " + std::to_string(y));
  }
  shell::OpResult resize_impl(std::uint32_t width, std::uint32_t height) override {
    return op("resize", std::to_string(width) + " " + std::to_string(height));
  }
  shell::OpResult set_fullscreen_impl(bool on) override { return op("fullscreen", on ? "on" : "off"); }
  shell::OpResult maximize_impl() override { return op("maximize"); }
  shell::OpResult reveal_impl() override { return op("reveal"); }
  shell::OpResult focus_impl() override { return op("focus"); }
  shell::OpResult unminimize_impl() override { return op("unminimize"); }
  std::expected<bool, std::string> is_maximized_impl() override { return query("maximized"); }
  std::expected<bool, std::string> is_minimized_impl() override { return query("minimized"); }
  std::expected<bool, std::string> is_fullscreen_impl() override { return query("fullscreen"); }

 private:
  shell::OpResult op(const std::string& name, const std::string& args = "");
  std::expected<bool, std::string> query(const std::string& name);
  FakeWindowManager& manager_;
};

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
  std::shared_ptr<FakeWindow> window(const std::string& label) { return std::make_shared<FakeWindow>(label, *this); }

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
    built = window(plan.config.label);
    return built;
  }

 private:
  friend class FakeWindow;
};

inline shell::OpResult FakeWindow::op(const std::string& name, const std::string& args) {
  manager_.calls.push_back(name + " " + label + (args.empty() ? "" : " " + args));
  if (manager_.failing.contains(name)) return std::unexpected("the event loop has ended");
  return {};
}

inline std::expected<bool, std::string> FakeWindow::query(const std::string& name) {
  manager_.calls.push_back("ask " + name + " " + label);
  if (manager_.on_query) manager_.on_query(name);
  return manager_.answers.at(name);
}

}  // namespace init_test
