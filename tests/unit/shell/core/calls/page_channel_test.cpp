// What the web views' lives do to the resources of their documents.

#include "context/context.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/calls/page_channel.hpp"
#include "shell/core/platform/webview.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// A web view as a backend reports it.
class ReportingWebView : public shell::WebView {
 public:
  using WebView::WebView;
  // commit reports a new main-frame document to the channel, destroy reports the end of the web
  // view, and post delivers a page message together with the callback that receives the reply.
  void commit() { notify_main_frame_document(); }
  void destroy() { notify_destroyed(); }
  // The default reply callback discards the reply, for messages such as notes whose answer the
  // test does not read.
  void post(std::string message, std::function<void(bool, const std::string&)> reply = [](bool, const std::string&) {}) {
    notify_message(std::move(message), std::move(reply));
  }

 protected:
  // Runs nothing, because these tests never execute script in the page.
  void run_shell_script_impl(const std::string&) override {}
};

// Carries only a resource_kind name, so that it can be stored and found in the resource table by
// kind.
struct Held {
  static constexpr std::string_view resource_kind = "held";
};

TEST(PageChannel, ANewPageOrTheWebViewsEndClosesWhatItsDocumentsHeld) {
  // Built once and kept static, because app->context holds only its address and must outlive the
  // app.
  static const shell::GeneratedContext context = context::build_context({});
  auto app = std::make_shared<shell::App>();
  app->context = &context;
  auto channel = std::make_shared<shell::PageChannel>(app, [](shell::PageCall&&) { return false; });
  auto main = std::make_shared<ReportingWebView>("main", "main", channel);
  auto other = std::make_shared<ReportingWebView>("other", "other", channel);
  // Opens the document before adding to it, and returns the id under which the resource is held.
  auto hold = [&](const char* webview, const char* document) {
    app->resources->open_document(shell::DocumentKey{webview, document});
    return app->resources->add(shell::DocumentKey{webview, document}, std::make_shared<Held>());
  };
  // What a task makes for a document after it went.
  auto made_late = [&](const char* webview, const char* document) {
    auto late = std::make_shared<Held>();
    std::weak_ptr<Held> watch = late;
    app->resources->add(shell::DocumentKey{webview, document}, std::move(late));
    return watch.expired();
  };
  auto held = [&](const char* webview, const char* document, shell::ResourceId id) {
    return app->resources->find<Held>(shell::DocumentKey{webview, document}, id) != nullptr;
  };
  const auto page = hold("main", "page"), frame = hold("main", "frame"), elsewhere = hold("other", "page");

  // A relay's note: the frame's document went.
  main->post(R"({"note":"gone","url":"https://site.example/","main":false,"doc":"frame"})");
  EXPECT_FALSE(held("main", "frame", frame));
  EXPECT_TRUE(made_late("main", "frame"));
  EXPECT_TRUE(held("main", "page", page));

  // A new page in the main frame: every document of that web view went.
  const auto frame2 = hold("main", "frame2");
  // A commit closes every document of the committing web view ("main"), while the resources of the
  // other web view's documents stay held.
  main->commit();
  EXPECT_FALSE(held("main", "page", page));
  EXPECT_FALSE(held("main", "frame2", frame2));
  EXPECT_TRUE(made_late("main", "page"));
  EXPECT_TRUE(made_late("main", "frame2"));
  EXPECT_TRUE(held("other", "page", elsewhere));

  // Destroying the last web view that still held a document leaves no resources and no live
  // documents.
  other->destroy();
  EXPECT_EQ(app->resources->size(), 0u);
  EXPECT_TRUE(made_late("other", "page"));
  EXPECT_EQ(app->resources->live_documents(), 0u);
}

// The handler returns true and keeps each call, so the batch reply carries one ["later", id] pair
// per call, with ids given in batch order: "1", then "2".
TEST(PageChannel, CallsOfABatchThatAnswerLaterWaitForTheirDocumentOnly) {
  // The web view's replies run on the main thread: this one.
  shell::mark_main_thread();
  static const shell::GeneratedContext context = context::build_context({});
  auto app = std::make_shared<shell::App>();
  app->context = &context;
  std::vector<shell::PageCall> held;
  auto channel = std::make_shared<shell::PageChannel>(app, [&](shell::PageCall&& call) {
    held.push_back(std::move(call));
    return true;
  });
  auto view = std::make_shared<ReportingWebView>("main", "main", channel);
  auto call = [](std::string_view doc) {
    return nlohmann::json{{"cmd", "get_env_var"}, {"url", "app://localhost/"}, {"main", true}, {"doc", doc},
                          {"args", {{"name", "HOME"}}}}.dump();
  };
  std::vector<std::pair<bool, std::string>> replies;
  auto record = [&](bool ok, const std::string& text) { replies.emplace_back(ok, text); };
  view->post(nlohmann::json{{"batch", {call("a"), call("b")}}}.dump(), record);
  ASSERT_EQ(held.size(), 2u);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], std::make_pair(true, std::string(R"([["later","1"],["later","2"]])")));

  // Document a asks, and goes before its answer comes; document b's answer waits for its ask.
  view->post(R"({"await":"1","url":"app://localhost/","main":true,"doc":"a"})", record);
  view->post(R"({"note":"gone","url":"app://localhost/","main":true,"doc":"a"})");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], std::make_pair(false, std::string("the document that made the call went away")));
  // Here the answer comes before the await, so the await for "2" is answered at once with [true,
  // "/home/b"].
  shell::answer_page_call(held[1], shell::CommandResult(std::string("/home/b")));
  view->post(R"({"await":"2","url":"app://localhost/","main":true,"doc":"b"})", record);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2], std::make_pair(true, std::string(R"([true,"/home/b"])")));
}

}  // namespace
