// What the web views' lives do to the resources of their documents.

#include "context/context.hpp"
#include "shell/core/page_channel.hpp"
#include "shell/core/webview.hpp"

#include <gtest/gtest.h>

namespace {

// A web view as a backend reports it.
class ReportingWebView : public shell::WebView {
 public:
  using WebView::WebView;
  void commit() { notify_main_frame_document(); }
  void destroy() { notify_destroyed(); }
  void post(std::string message) {
    notify_message(std::move(message), [](bool, const std::string&) {});
  }

 protected:
  void run_shell_script_impl(const std::string&) override {}
};

struct Held {
  static constexpr std::string_view resource_kind = "held";
};

TEST(PageChannel, ANewPageOrTheWebViewsEndClosesWhatItsDocumentsHeld) {
  static const shell::GeneratedContext context = context::build_context({});
  auto app = std::make_shared<shell::App>();
  app->context = &context;
  auto channel = std::make_shared<shell::PageChannel>(app, [](shell::PageCall&&) { return false; });
  auto main = std::make_shared<ReportingWebView>("main", "main", channel);
  auto other = std::make_shared<ReportingWebView>("other", "other", channel);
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
  main->commit();
  EXPECT_FALSE(held("main", "page", page));
  EXPECT_FALSE(held("main", "frame2", frame2));
  EXPECT_TRUE(made_late("main", "page"));
  EXPECT_TRUE(made_late("main", "frame2"));
  EXPECT_TRUE(held("other", "page", elsewhere));

  other->destroy();
  EXPECT_EQ(app->resources->size(), 0u);
  EXPECT_TRUE(made_late("other", "page"));
  EXPECT_EQ(app->resources->live_documents(), 0u);
}

}  // namespace
