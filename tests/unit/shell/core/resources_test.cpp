// The resource table: which document holds what, and when the objects go.

#include "shell/core/resources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

namespace {

using shell::DocumentKey;
using shell::ResourceTable;

struct Handle {
  static constexpr std::string_view resource_kind = "handle";
  // Runs when the object goes, as a file handle would close.
  std::function<void()> on_close;
  ~Handle() {
    if (on_close) on_close();
  }
};

const DocumentKey page{"main", "doc-1"};
const DocumentKey next_page{"main", "doc-2"};     // the next page in the same frame, or a sub-frame
const DocumentKey elsewhere{"other", "doc-1"};    // another web view

// The documents whose calls the bridge admitted.
void admit(ResourceTable& table, std::initializer_list<DocumentKey> documents) {
  for (const auto& d : documents) table.open_document(d);
}

TEST(ResourceTable, ADocumentReachesOnlyWhatItHolds) {
  ResourceTable table;
  admit(table, {page});
  auto handle = std::make_shared<Handle>();
  const auto id = table.add(page, handle);
  const auto second = table.add(page, std::make_shared<Handle>());
  EXPECT_NE(id, second);
  EXPECT_EQ(table.find<Handle>(page, id), handle);
  EXPECT_EQ(table.find<Handle>(next_page, id), nullptr);
  EXPECT_EQ(table.find<Handle>(elsewhere, id), nullptr);
  EXPECT_EQ(table.find<int>(page, id), nullptr);  // another kind under the same id
  EXPECT_FALSE(table.close(next_page, id));
  EXPECT_EQ(table.find<Handle>(page, id), handle);
  EXPECT_EQ(table.owned_by(page), (std::vector<shell::ResourceId>{id, second}));
}

TEST(ResourceTable, ObjectsGoWhenTheirLastOwnerLetsGo) {
  ResourceTable table;
  std::vector<std::string> closed;
  auto make = [&](std::string name) {
    auto h = std::make_shared<Handle>();
    // The table is not locked while an object goes: its destructor may use it.
    h->on_close = [&closed, &table, name] {
      closed.push_back(name + " " + std::to_string(table.size()));
    };
    return h;
  };
  admit(table, {page, next_page, elsewhere});
  const auto a = table.add(page, make("a"));
  const auto b = table.add(page, make("b"));
  const auto c = table.add(next_page, make("c"));
  const auto d = table.add(elsewhere, make("d"));
  // A store opened by two documents: one id, two owners.
  const auto shared_id = table.new_id();
  auto shared = make("shared");
  table.share(page, shared_id, shared);
  table.share(next_page, shared_id, std::make_shared<Handle>());  // an id already held keeps its object
  EXPECT_EQ(table.find<Handle>(next_page, shared_id), shared);
  shared.reset();

  EXPECT_TRUE(table.close(page, a));
  EXPECT_EQ(closed, (std::vector<std::string>{"a 4"}));
  EXPECT_FALSE(table.close(page, a));

  table.close_document("main", "doc-1");  // the page went: b, and its share of the store
  EXPECT_EQ(closed, (std::vector<std::string>{"a 4", "b 3"}));
  EXPECT_NE(table.find<Handle>(next_page, shared_id), nullptr);

  table.close_webview("main");  // a new page in the main frame
  EXPECT_EQ(table.find<Handle>(next_page, c), nullptr);
  EXPECT_EQ(table.find<Handle>(next_page, shared_id), nullptr);
  EXPECT_NE(table.find<Handle>(elsewhere, d), nullptr);

  table.close_webview("other");
  EXPECT_EQ(table.size(), 0u);
  std::sort(closed.begin() + 2, closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"a 4", "b 3", "c 1", "d 0", "shared 1"}));
  // Ids are never used again.
  EXPECT_GT(table.add(page, std::make_shared<Handle>()), shared_id);
}

TEST(ResourceTable, WhatIsMadeForADocumentThatIsNotLiveGoesAtOnce) {
  ResourceTable table;
  std::vector<std::string> closed;
  auto make = [&](std::string name) {
    auto h = std::make_shared<Handle>();
    // Let go of outside the lock too.
    h->on_close = [&closed, &table, name] { closed.push_back(name + " " + std::to_string(table.size())); };
    return h;
  };
  const DocumentKey frame{"main", "doc-frame"};
  // Made before the document's first admitted call, or after it went (its note, a new page in
  // the main frame, the web view's end): a task that finished late.
  const auto never = table.add(page, make("never"));
  admit(table, {page, frame, elsewhere});
  const auto kept = table.add(page, make("kept"));
  table.add(elsewhere, make("elsewhere"));
  table.close_document("main", "doc-1");
  const auto late = table.add(page, make("after its note"));
  const auto store = table.new_id();
  table.share(page, store, make("shared after its note"));
  EXPECT_EQ(table.find<Handle>(page, store), nullptr);
  table.add(frame, make("frame"));
  table.close_webview("main");
  table.add(frame, make("after the new page"));
  table.close_webview("other");
  table.add(elsewhere, make("after the web view closed"));

  EXPECT_EQ(closed, (std::vector<std::string>{"never 0", "kept 1", "after its note 1", "shared after its note 1",
                                              "frame 1", "after the new page 1", "elsewhere 0",
                                              "after the web view closed 0"}));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.owned_by(page).empty());
  EXPECT_GT(late, kept);  // an id that nobody holds, and that is never given again
  EXPECT_NE(never, kept);
  // Only live documents are remembered.
  EXPECT_EQ(table.live_documents(), 0u);

  // The same token admitted again (a document back from the back-forward cache draws a new one,
  // but the table does not rely on it) holds again.
  admit(table, {page});
  EXPECT_NE(table.find<Handle>(page, table.add(page, std::make_shared<Handle>())), nullptr);
  EXPECT_EQ(table.live_documents(), 1u);
}

TEST(ResourceTable, ATaskThatFinishesAsItsDocumentGoesLeavesNothingBehind) {
  ResourceTable table;
  for (int round = 0; round < 200; ++round) {
    admit(table, {page});
    auto handle = std::make_shared<Handle>();
    std::weak_ptr<Handle> watch = handle;
    std::thread task([&table, handle = std::move(handle)]() mutable { table.add(page, std::move(handle)); });
    table.close_document("main", "doc-1");
    task.join();
    ASSERT_TRUE(watch.expired()) << "round " << round;
    ASSERT_EQ(table.size(), 0u) << "round " << round;
  }
}

}  // namespace
