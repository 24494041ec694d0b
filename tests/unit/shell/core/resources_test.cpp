// The resource table: which document holds what, and when the objects go.

#include "shell/core/resources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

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

TEST(ResourceTable, ADocumentReachesOnlyWhatItHolds) {
  ResourceTable table;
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

}  // namespace
