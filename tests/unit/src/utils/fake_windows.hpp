#pragma once
// A window manager that records every operation and query as one line ("move main 11 21"),
// answers queries as scripted and fails the operations it is told to fail.

#include "shell/core/windows.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace init_test {

class FakeWindowManager : public shell::WindowManager {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> window_labels;  // what find_window and list_windows see
  std::optional<shell::WindowPlan> built_plan;
  std::vector<shell::WindowEventHandler> handlers;
  std::set<std::string> failing;  // operation names that answer an error
  std::map<std::string, std::expected<bool, std::string>> answers{
      {"maximized", false}, {"minimized", false}, {"fullscreen", false}};
  // Called at each query, before it answers (to look at the store at that moment).
  std::function<void(const std::string& query)> on_query;

  shell::WindowRef window(const std::string& label) {
    auto w = std::make_shared<shell::Window>();
    w->label = label;
    w->manager = this;
    return w;
  }

  std::expected<shell::WindowPlan, std::string> window_from_configuration(const shell::WindowConfig& c) override {
    calls.push_back("plan " + c.label);
    if (failing.contains("plan")) return std::unexpected("no plan today");
    return shell::WindowPlan{c, {}};
  }
  std::expected<shell::WindowRef, std::string> build_window(shell::WindowPlan plan) override {
    calls.push_back("build " + plan.config.label);
    if (failing.contains("build")) return std::unexpected("no display");
    built_plan = plan;
    window_labels.push_back(plan.config.label);
    return window(plan.config.label);
  }
  std::optional<shell::WindowRef> find_window(std::string_view label) override {
    for (const auto& l : window_labels)
      if (l == label) return window(l);
    return std::nullopt;
  }
  std::vector<shell::WindowRef> list_windows() override {
    std::vector<shell::WindowRef> out;
    for (const auto& l : window_labels) out.push_back(window(l));
    return out;
  }

  shell::OpResult center_window(const shell::WindowRef& w) override { return op("center", w); }
  shell::OpResult move_window(const shell::WindowRef& w, std::int32_t x, std::int32_t y) override {
    return op("move", w, std::to_string(x) + " " + std::to_string(y));
  }
  shell::OpResult resize_window(const shell::WindowRef& w, std::uint32_t width, std::uint32_t height) override {
    return op("resize", w, std::to_string(width) + " " + std::to_string(height));
  }
  shell::OpResult set_window_fullscreen(const shell::WindowRef& w, bool on) override {
    return op("fullscreen", w, on ? "on" : "off");
  }
  shell::OpResult maximize_window(const shell::WindowRef& w) override { return op("maximize", w); }
  shell::OpResult reveal_window(const shell::WindowRef& w) override { return op("reveal", w); }
  shell::OpResult focus_window(const shell::WindowRef& w) override { return op("focus", w); }
  shell::OpResult unminimize_window(const shell::WindowRef& w) override { return op("unminimize", w); }

  std::expected<bool, std::string> query_maximized(const shell::WindowRef& w) override { return query("maximized", w); }
  std::expected<bool, std::string> query_minimized(const shell::WindowRef& w) override { return query("minimized", w); }
  std::expected<bool, std::string> query_fullscreen(const shell::WindowRef& w) override { return query("fullscreen", w); }

  void watch_window_events(const shell::WindowRef& w, shell::WindowEventHandler handler) override {
    calls.push_back("watch " + w->label);
    handlers.push_back(std::move(handler));
  }

 private:
  shell::OpResult op(const std::string& name, const shell::WindowRef& w, const std::string& args = "") {
    calls.push_back(name + " " + w->label + (args.empty() ? "" : " " + args));
    if (failing.contains(name)) return std::unexpected("the event loop has ended");
    return {};
  }
  std::expected<bool, std::string> query(const std::string& name, const shell::WindowRef& w) {
    calls.push_back("ask " + name + " " + w->label);
    if (on_query) on_query(name);
    return answers.at(name);
  }
};

}  // namespace init_test
