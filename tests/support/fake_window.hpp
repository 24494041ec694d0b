#pragma once
// A backend window and web view for unit tests. Every operation and query that reaches the
// backend is handed to the test's `record` as one call (the window's label, the operation's name
// such as "move" or "ask maximized", its arguments such as "11 21"), which answers the operation:
// nothing, or the backend's refusal. Queries answer from `state` (or `answer`, when set), and the
// notifications a backend sends are the test's to fire.

#include "shell/core/main_queue.hpp"
#include "shell/core/webview.hpp"
#include "shell/core/windows.hpp"
#include "shell/records/image.hpp"

#include <cstdint>
#include <cstdio>
#include <span>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct WindowCall {
  std::string window;
  std::string name;
  std::string args;
  // "name args", as most tests log it.
  std::string line() const { return args.empty() ? name : name + " " + args; }
};

// Records a call and answers it: nothing, or the refusal.
using RecordCall = std::function<shell::OpResult(const WindowCall&)>;

// A web view of a fake window: its place and scale as the test sets them, its changes recorded
// (as its window's, under its own label), and a print dialog that stays open until the test
// closes it (`printing`).
class FakeWebView : public shell::WebView {
 public:
  FakeWebView(std::string label, std::string window, RecordCall record = {})
      : WebView(std::move(label), std::move(window), nullptr), record_(std::move(record)) {}
  std::string address;  // where add_webview opened it
  shell::WebViewBounds place{0, 0, 800, 600};
  double scale = 1;
  std::function<void(shell::WebViewResult)> printing;  // the open print dialog's answer

 protected:
  void run_shell_script_impl(const std::string&) override {}
  std::expected<shell::WebViewBounds, std::string> bounds_impl() override { return place; }
  double scale_factor_impl() override { return scale; }
  shell::WebViewResult set_bounds_impl(const shell::WebViewBounds& b) override {
    auto r = record("bounds", std::to_string(b.x) + " " + std::to_string(b.y) + " " + std::to_string(b.width) + "x" +
                                  std::to_string(b.height));
    if (r) place = b;
    return r;
  }
  shell::WebViewResult focus_impl() override { return record("focus"); }
  shell::WebViewResult set_zoom_impl(double zoom) override { return record("zoom", shown_number(zoom)); }
  shell::WebViewResult set_background_color_impl(const shell::Color& c) override {
    return record("background", std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b) + " " +
                                    std::to_string(c.a));
  }
  shell::WebViewResult toggle_inspector_impl() override { return record("inspector"); }
  void print_impl(std::function<void(shell::WebViewResult)> done) override {
    if (auto r = record("print"); !r) return done(r);
    printing = std::move(done);
  }

 private:
  static std::string shown_number(double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.ends_with('.')) s.pop_back();
    return s;
  }
  shell::OpResult record(std::string name, std::string args = "") {
    return record_ ? record_(WindowCall{label, std::move(name), std::move(args)}) : shell::OpResult{};
  }
  RecordCall record_;
};

class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label, RecordCall record = {}) : Window(std::move(label)), record_(std::move(record)) {}

  shell::WindowState state;
  shell::ScreenState screen;
  bool seen = true;  // whether the backend says the user can see the window
  // Answers the queries "maximized", "minimized" and "fullscreen" in place of `state`.
  std::function<std::expected<bool, std::string>(std::string_view what)> query_answer;
  // The window's own web view, labelled as the window, when it has one; then those that
  // add_webview placed in it.
  std::shared_ptr<FakeWebView> own_webview;
  std::vector<std::shared_ptr<FakeWebView>> added;

  // Gives the window its own web view, as a real one has.
  void with_own_webview() { own_webview = std::make_shared<FakeWebView>(label, label, record_); }

  // Notifications, as the backend sends them.
  void fire(const shell::WindowEvent& e) { notify(e); }
  void fire_later(const shell::WindowEvent& e) { notify_later(e); }
  void destroyed() { notify_destroyed(); }
  bool guarded_close() { return close_is_guarded(); }

 protected:
  shell::OpResult center_impl() override { return record("center"); }
  shell::OpResult move_impl(std::int32_t x, std::int32_t y) override {
    return record("move", std::to_string(x) + " " + std::to_string(y));
  }
  shell::OpResult resize_impl(std::uint32_t w, std::uint32_t h) override {
    return record("resize", std::to_string(w) + " " + std::to_string(h));
  }
  shell::OpResult set_fullscreen_impl(bool on) override { return record("fullscreen", on ? "on" : "off"); }
  shell::OpResult maximize_impl() override { return record("maximize"); }
  shell::OpResult reveal_impl() override { return record("reveal"); }
  shell::OpResult focus_impl() override { return record("focus"); }
  shell::OpResult unminimize_impl() override { return record("unminimize"); }
  std::expected<bool, std::string> is_maximized_impl() override { return ask("maximized", state.maximized); }
  std::expected<bool, std::string> is_minimized_impl() override { return ask("minimized", state.minimized); }
  std::expected<bool, std::string> is_fullscreen_impl() override { return ask("fullscreen", state.fullscreen); }
  std::expected<shell::WindowState, std::string> query_state_impl(bool) override { return state; }
  std::expected<shell::ScreenState, std::string> query_screen_impl() override { return screen; }
  shell::OpResult change_impl(shell::WindowChange what) override {
    if (what == shell::WindowChange::destroy) {
      auto r = record("destroy");
      if (r) notify_destroyed();
      return r;
    }
    return record("change", std::to_string(int(what)));
  }
  shell::OpResult set_flag_impl(shell::WindowFlag flag, bool on) override {
    return record("flag", std::to_string(int(flag)) + (on ? " on" : " off"));
  }
  shell::OpResult set_title_impl(const std::string& title) override { return record("title", title); }
  // The icon's size and its first byte (-1 when it has none).
  shell::OpResult set_icon_impl(const shell::Image& icon) override {
    auto px = icon.bytes();
    return record("icon", std::to_string(icon.width) + "x" + std::to_string(icon.height) + " " +
                              std::to_string(px.empty() ? -1 : px[0]));
  }
  bool seen_by_user_impl() override { return seen; }
  std::vector<std::shared_ptr<shell::WebView>> webviews_impl() override {
    std::vector<std::shared_ptr<shell::WebView>> out;
    if (own_webview) out.push_back(own_webview);
    out.insert(out.end(), added.begin(), added.end());
    return out;
  }
  std::expected<std::shared_ptr<shell::WebView>, std::string> add_webview_impl(shell::WebViewPlan plan) override {
    if (auto r = record("add", plan.label); !r) return std::unexpected(r.error());
    auto view = std::make_shared<FakeWebView>(plan.label, label, record_);
    view->address = plan.url;
    view->place = plan.bounds;
    added.push_back(view);
    return view;
  }

 private:
  shell::OpResult record(std::string name, std::string args = "") {
    return record_ ? record_(WindowCall{label, std::move(name), std::move(args)}) : shell::OpResult{};
  }
  std::expected<bool, std::string> ask(std::string_view what, bool value) {
    if (auto r = record("ask " + std::string(what)); !r) return std::unexpected(r.error());
    return query_answer ? query_answer(what) : value;
  }
  RecordCall record_;
};

// An image loader's stand-in: "decodes" the bytes "img:<w>x<h>" into an image of that size whose
// pixels are all 9, within the bounds as a real loader is; other bytes are no image.
inline std::expected<shell::Image, std::string> fake_decode_image(std::span<const std::uint8_t> bytes,
                                                                  const shell::ImageBounds& bounds) {
  const std::string text(bytes.begin(), bytes.end());
  unsigned w = 0, h = 0;
  if (std::sscanf(text.c_str(), "img:%ux%u", &w, &h) != 2) return std::unexpected(std::string("not an image"));
  if (auto fault = shell::image_size_fault(w, h, bounds)) return std::unexpected(*fault);
  return shell::Image{std::vector<std::uint8_t>(std::size_t(w) * h * 4, 9), w, h};
}

}  // namespace test_support
