// The resource table: which document holds what, and when the objects go.

#include "shell/core/lifetime/resources.hpp"

#include "shell/core/calls/app.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/calls/plugin.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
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
  EXPECT_EQ(table.find<Handle>(page, b), nullptr);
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

// A resource that says how it closes. Its close() waits at a gate that the test opens, so that a
// test can see who waits for it; the gate gives up after a generous limit, so that a fault fails
// a test rather than hangs it.
struct Closing {
  static constexpr std::string_view resource_kind = "closing";
  explicit Closing(bool open) : gate_open(open) {}
  void close() {
    std::unique_lock lock(mutex);
    ++closes;
    on_main = shell::on_main_thread();
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate_open; });
    finished = true;
    changed.notify_all();
  }
  void open() {
    std::lock_guard lock(mutex);
    gate_open = true;
    changed.notify_all();
  }
  bool wait_started() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return closes > 0; });
  }
  bool done() {
    std::lock_guard lock(mutex);
    return finished;
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool gate_open;
  int closes = 0;
  bool on_main = true;
  bool finished = false;
};

constexpr auto generous = std::chrono::seconds(30);

TEST(ResourceClosing, RunsOnceWhenTheLastOwnerGoesAndTheObjectGoesAfterIt) {
  shell::mark_main_thread();
  ResourceTable table;
  admit(table, {page, next_page});
  auto closing = std::make_shared<Closing>(true);
  std::weak_ptr<Closing> watch = closing;
  const auto id = table.new_id();
  table.share(page, id, closing);
  table.share(next_page, id, closing);
  closing.reset();
  EXPECT_TRUE(table.close(page, id));
  ASSERT_TRUE(table.wait_for_closings(generous));
  EXPECT_EQ(watch.lock()->closes, 0);  // an owner is left
  table.close_document("main", "doc-2");
  ASSERT_TRUE(table.wait_for_closings(generous));
  table.close_webview("main");
  table.close_all();
  // The table held it until its close() had returned, then let go of it there.
  EXPECT_TRUE(watch.expired());
}

// The thread that lets go does not wait for the closing.
TEST(ResourceClosing, RunsOffTheMainThreadWhichGoesOnMeanwhile) {
  shell::mark_main_thread();
  ResourceTable table;
  admit(table, {page});
  auto closing = std::make_shared<Closing>(false);
  table.add(page, closing);
  table.close_document("main", "doc-1");  // on the main thread, which does not wait
  ASSERT_TRUE(closing->wait_started());
  EXPECT_FALSE(table.wait_for_closings(std::chrono::milliseconds(1)));
  closing->open();
  ASSERT_TRUE(table.wait_for_closings(generous));
  EXPECT_EQ(closing->closes, 1);
  EXPECT_FALSE(closing->on_main);
  // Made for a document that went: it closes at once, off this thread too.
  auto late = std::make_shared<Closing>(true);
  table.add(page, late);
  ASSERT_TRUE(table.wait_for_closings(generous));
  EXPECT_EQ(late->closes, 1);
  EXPECT_FALSE(late->on_main);
}

// Records whether the closings had ended when the plug-ins' exit ran.
class ExitWitness final : public shell::Plugin {
 public:
  explicit ExitWitness(std::shared_ptr<Closing> c) : closing(std::move(c)) {}
  std::string_view name() const override { return "witness"; }
  void on_exit() override {
    ++exits;
    closed_before = closing->done();
  }
  std::shared_ptr<Closing> closing;
  int exits = 0;
  bool closed_before = false;
};

TEST(ResourceClosing, TheExitWaitsForClosingsWithinItsBound) {
  for (const bool within_bound : {true, false}) {
    SCOPED_TRACE(within_bound ? "within the bound" : "past the bound");
    auto app = std::make_shared<shell::App>();
    auto closing = std::make_shared<Closing>(false);
    auto witness = std::make_shared<ExitWitness>(closing);
    app->plugins.push_back(witness);
    app->resources->open_document(page);
    app->resources->add(page, closing);
    std::thread opener;
    if (within_bound)
      opener = std::thread([closing] {
        if (closing->wait_started()) closing->open();
      });
    testing::internal::CaptureStderr();
    shell::run_exit_work(*app, within_bound ? std::chrono::steady_clock::duration(generous)
                                            : std::chrono::milliseconds(10));
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_EQ(app->resources->size(), 0u);
    EXPECT_EQ(app->resources->live_documents(), 0u);
    EXPECT_EQ(witness->exits, 1);
    EXPECT_EQ(witness->closed_before, within_bound);
    EXPECT_EQ(warned.find("still closing") != std::string::npos, !within_bound) << warned;
    if (opener.joinable()) opener.join();
    closing->open();
    EXPECT_TRUE(app->resources->wait_for_closings(generous));
    EXPECT_EQ(closing->closes, 1);
  }
}

TEST(ResourceCancellation, FiresWhenTheResourceOrItsDocumentGoes) {
  struct Case {
    const char* what;
    std::function<void(ResourceTable&, shell::ResourceId)> act;
    bool resource_task_cancelled, document_task_cancelled;
  };
  const Case cases[] = {
      {"the page closes the resource", [](ResourceTable& t, shell::ResourceId id) { t.close(page, id); }, true, false},
      {"another owner lets go", [](ResourceTable& t, shell::ResourceId id) { t.close(next_page, id); }, false, false},
      {"the document goes", [](ResourceTable& t, shell::ResourceId) { t.close_document("main", "doc-1"); }, true, true},
      {"the web view closes", [](ResourceTable& t, shell::ResourceId) { t.close_webview("main"); }, true, true},
      {"another web view closes", [](ResourceTable& t, shell::ResourceId) { t.close_webview("other"); }, false, false},
      {"the application exits", [](ResourceTable& t, shell::ResourceId) { t.close_all(); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResourceTable table;
    admit(table, {page, next_page, elsewhere});
    const auto id = table.new_id();
    auto handle = std::make_shared<Handle>();
    table.share(page, id, handle);
    table.share(next_page, id, handle);
    auto for_resource = table.cancellation(page, id);
    auto for_document = table.cancellation(page);
    int resource_calls = 0, document_calls = 0;
    auto s1 = for_resource.on_cancel([&] { ++resource_calls; });
    auto s2 = for_document.on_cancel([&] { ++document_calls; });
    c.act(table, id);
    table.close(elsewhere, id);  // not an owner: changes nothing
    EXPECT_EQ(for_resource.cancelled(), c.resource_task_cancelled);
    EXPECT_EQ(for_document.cancelled(), c.document_task_cancelled);
    // Once, whichever of its signals fires first, and however many fire.
    table.close_all();
    EXPECT_EQ(resource_calls, 1);
    EXPECT_EQ(document_calls, 1);
  }
}

TEST(ResourceCancellation, WhatIsNotThereIsCancelledAlreadyAndADroppedSubscriptionIsNotCalled) {
  ResourceTable table;
  admit(table, {page});
  const auto id = table.add(page, std::make_shared<Handle>());
  EXPECT_TRUE(table.cancellation(next_page).cancelled());      // not live
  EXPECT_TRUE(table.cancellation(next_page, id).cancelled());  // not its owner
  EXPECT_TRUE(table.cancellation(page, id + 1).cancelled());   // no such resource
  EXPECT_FALSE(shell::Cancellation().cancelled());
  int at_once = 0;
  auto already = table.cancellation(next_page).on_cancel([&] { ++at_once; });
  EXPECT_EQ(at_once, 1);

  int calls = 0;
  auto live = table.cancellation(page, id);
  {
    auto dropped = live.on_cancel([&] { ++calls; });
  }
  table.close(page, id);
  EXPECT_TRUE(live.cancelled());
  EXPECT_EQ(calls, 0);
}

// Waits for a byte on a pipe that nobody writes to, and tells how the wait ended.
asio::awaitable<void> read_nothing(int fd, std::shared_ptr<std::promise<std::string>> outcome) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  char byte = 0;
  try {
    co_await pipe.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
    outcome->set_value("read a byte");
  } catch (const std::system_error& e) {
    outcome->set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
  }
}

TEST(ResourceCancellation, ATaskBlockedOnAPipeStopsWhenItsResourceOrDocumentGoes) {
  const std::pair<const char*, std::function<void(ResourceTable&, shell::ResourceId)>> cases[] = {
      {"the resource closes", [](ResourceTable& t, shell::ResourceId id) { t.close(page, id); }},
      {"the document goes", [](ResourceTable& t, shell::ResourceId) { t.close_document("main", "doc-1"); }},
      {"it went before the task started", nullptr},
  };
  for (const auto& [what, act] : cases) {
    SCOPED_TRACE(what);
    ResourceTable table;
    admit(table, {page});
    const auto id = table.add(page, std::make_shared<Handle>());
    if (!act) table.close_document("main", "doc-1");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto ended = outcome->get_future();
    shell::start_cancellable_task(table.cancellation(page, id), read_nothing(fds[0], outcome));
    if (act) act(table, id);
    ASSERT_EQ(ended.wait_for(generous), std::future_status::ready);
    EXPECT_EQ(ended.get(), "aborted");
    ::close(fds[1]);
  }
}

}  // namespace
