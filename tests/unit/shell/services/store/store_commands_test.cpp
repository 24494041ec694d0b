#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/calls/page_call.hpp"
#include "tests/support/nested_json.hpp"
#include "tests/support/recorded_call.hpp"
#include "tests/unit/shell/services/store/store_fixture.hpp"

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Work = FileGate::Work;

using Reply = test_support::Answer;

class StoreCommands : public StoreFixture {
 protected:
  // Hands the command over; its answer comes to the record, at once or from a task.
  test_support::RecordedCall start(std::string_view command, json arguments) {
    test_support::RecordedCall recorded("plugin:store|" + std::string(command), std::move(arguments), app);
    recorded.call.window_label = recorded.call.webview_label = "main";
    recorded.call.document = document;
    recorded.call.local_page = true;
    app->resources->open_document(shell::DocumentKey{"main", document});  // as the bridge admits it
    EXPECT_TRUE(plugin->handle_command(command, std::move(recorded.call)));
    return recorded;
  }
  static Reply answer_of(const test_support::RecordedCall& recorded) {
    auto reply = recorded.wait_answer();
    return reply ? *reply : Reply{false, "no answer", {}, {}};
  }
  Reply call(std::string_view command, json arguments) { return answer_of(start(command, std::move(arguments))); }
  static Reply ok(json value) { return test_support::resolved(std::move(value)); }
  static Reply failed(std::string text) { return test_support::rejected(std::move(text)); }
  std::string document = "page";
};

TEST_F(StoreCommands, APageThatOpensAppDataReachesTheWindowStateStore) {
  auto window_state = open("app_data.json");
  shell::write_store_key(window_state, "fullscreen", false);

  auto loaded = call("load", {{"path", "app_data.json"}});
  ASSERT_EQ(loaded, ok(window_state->resource_id()));
  EXPECT_EQ(call("get_store", {{"path", "app_data.json"}}), loaded);
  const json rid = loaded.value;
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "fullscreen"}}), ok({false, true}));
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "fullscreen"}, {"value", true}}), ok(nullptr));
  EXPECT_EQ(shell::read_store_key(window_state, "fullscreen"), json(true));
  EXPECT_EQ(call("save", {{"rid", rid}}), ok(nullptr));
  EXPECT_EQ(read_file(file), "{\n  \"fullscreen\": true\n}");
}

TEST_F(StoreCommands, TheCommandsOverOneStore) {
  EXPECT_EQ(call("get_store", {{"path", "page.json"}}), ok(nullptr));
  const json rid = call("load", {{"path", "page.json"}}).value;
  ASSERT_TRUE(rid.is_number_unsigned());
  const json b = {{"x", 1.5}};
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "b"}, {"value", b}}), ok(nullptr));
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "a"}, {"value", 1}}), ok(nullptr));
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "a"}}), ok({1, true}));
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "missing"}}), ok({nullptr, false}));
  EXPECT_EQ(call("has", {{"rid", rid}, {"key", "b"}}), ok(true));
  EXPECT_EQ(call("has", {{"rid", rid}, {"key", "B"}}), ok(false));
  EXPECT_EQ(call("keys", {{"rid", rid}}), ok({"a", "b"}));
  EXPECT_EQ(call("values", {{"rid", rid}}), ok({1, b}));
  EXPECT_EQ(call("entries", {{"rid", rid}}), ok(json::array({json::array({"a", 1}), json::array({"b", b})})));
  EXPECT_EQ(call("length", {{"rid", rid}}), ok(2));
  EXPECT_EQ(call("delete", {{"rid", rid}, {"key", "a"}}), ok(true));
  EXPECT_EQ(call("delete", {{"rid", rid}, {"key", "a"}}), ok(false));
  EXPECT_EQ(call("clear", {{"rid", rid}}), ok(nullptr));
  EXPECT_EQ(call("length", {{"rid", rid}}), ok(0));
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "c"}, {"value", "x"}}), ok(nullptr));
  EXPECT_EQ(call("reset", {{"rid", rid}}), ok(nullptr));
  EXPECT_EQ(call("entries", {{"rid", rid}}), ok(json::array()));
}

TEST_F(StoreCommands, ReloadTakesTheFilesEntries) {
  const json rid = call("load", {{"path", "page.json"}}).value;
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "gone"}, {"value", 1}}), ok(nullptr));
  put_file(R"({"from_disk": [1, 2]})", folder / "page.json");
  EXPECT_EQ(call("reload", {{"rid", rid}}), ok(nullptr));
  EXPECT_EQ(call("entries", {{"rid", rid}}), ok(json::array({json::array({"from_disk", {1, 2}})})));

  put_file("{damaged", folder / "page.json");
  auto failed_reload = call("reload", {{"rid", rid}});
  EXPECT_FALSE(failed_reload.ok);
  EXPECT_EQ(call("length", {{"rid", rid}}), ok(1));  // entries kept
}

TEST_F(StoreCommands, BadArgumentsAreRefusedWithAClearText) {
  const json rid = call("load", {{"path", "page.json"}}).value;
  const std::tuple<const char*, json, std::string> cases[] = {
      {"load", json::object(), "invalid args `path` for command `load`: command load missing required key path"},
      {"load", {{"path", "/etc/passwd"}}, "store.load: store path /etc/passwd must be relative to the application data folder"},
      {"load", {{"path", "../other/app_data.json"}},
       "store.load: store path ../other/app_data.json must not leave the application data folder"},
      {"get_store", {{"path", "a/../../x"}}, "store.get_store: store path a/../../x must not leave the application data folder"},
      {"get", {{"key", "a"}}, "invalid args `rid` for command `get`: command get missing required key rid"},
      {"get", {{"rid", "1"}, {"key", "a"}},
       "invalid args `rid` for command `get`: invalid type: string, expected a resource id (a whole number from 0 to 2^53-1)"},
      {"length", {{"rid", -1}},
       "invalid args `rid` for command `length`: invalid type: integer `-1`, expected a resource id (a whole number from 0 to 2^53-1)"},
      {"keys", {{"rid", 999}}, "no store is open under the resource id 999"},
      {"set", {{"rid", rid}, {"key", "a"}}, "invalid args `value` for command `set`: command set missing required key value"},
      {"has", {{"rid", rid}, {"key", 5}}, "invalid args `key` for command `has`: invalid type: integer `5`, expected a string"},
      {"clear", json::array({1}), "invalid args `rid` for command `clear`: command clear missing required key rid"},
      // The system would end these names at the NUL: three stores over one file.
      {"load", {{"path", std::string("page.json\0a", 11)}}, "store.load: file name contained an unexpected NUL byte"},
      {"get_store", {{"path", std::string("page.json\0", 10)}}, "store.get_store: file name contained an unexpected NUL byte"},
  };
  for (const auto& [command, arguments, text] : cases)
    EXPECT_EQ(call(command, arguments), failed(text)) << command << " " << arguments.dump();
  EXPECT_FALSE(std::filesystem::exists(root / "other"));
}

TEST_F(StoreCommands, ARidBelongsToTheDocumentsThatLoadedTheStore) {
  const json rid = call("load", {{"path", "page.json"}}).value;
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "k"}, {"value", 1}}), ok(nullptr));
  const std::string refused = "no store is open under the resource id " + rid.dump();

  document = "cross-origin frame";
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "k"}}), failed(refused));
  // Loading the same file gives this document the same store under the same id.
  EXPECT_EQ(call("get_store", {{"path", "page.json"}}), ok(rid));
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "k"}}), ok({1, true}));

  // The first page goes; the frame still holds the store, until it goes too.
  app->resources->close_document("main", "page");
  EXPECT_EQ(call("length", {{"rid", rid}}), ok(1));
  app->resources->close_document("main", "cross-origin frame");
  EXPECT_EQ(call("length", {{"rid", rid}}), failed(refused));
  EXPECT_EQ(call("get_store", {{"path", "page.json"}}), ok(nullptr));  // nobody holds it: closed, and saved
  timer->advance(0ns);
  EXPECT_EQ(read_file(folder / "page.json"), "{\n  \"k\": 1\n}");
}

TEST_F(StoreCommands, SetRefusesAValueNestedDeeperThanTheBound) {
  const json rid = call("load", {{"path", "page.json"}}).value;
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "edge"}, {"value", nested_json::value(512)}}), ok(nullptr));
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "deep"}, {"value", nested_json::value(513)}}),
            failed("invalid args `value` for command `set`: the value nests deeper than 512 levels"));
  EXPECT_EQ(call("keys", {{"rid", rid}}), ok({"edge"}));
}

// Holds a store's lock, as a listing of a large store or a save's text holds it, and the
// registry's, as an opening does, from a thread of its own until released. So that a fault fails
// a test rather than hangs it, it gives up holding after a generous limit.
class StoreHolder {
 public:
  static constexpr std::chrono::seconds limit{20};

  StoreHolder(shell::StorePlugin& plugin, std::shared_ptr<shell::store_detail::StoreData> data)
      : thread_([this, &plugin, data = std::move(data)] {
          std::lock_guard registry(plugin.state().mutex);
          shell::store_detail::StoreData::Locked store(*data);
          std::unique_lock lock(mutex_);
          held_ = true;
          changed_.notify_all();
          gave_up_ = !changed_.wait_for(lock, limit, [&] { return released_; });
        }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  ~StoreHolder() {
    release();
    thread_.join();
  }
  // Held still: neither released nor given up.
  bool holding() {
    std::lock_guard lock(mutex_);
    return !released_ && !gave_up_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false, gave_up_ = false;
  std::thread thread_;
};

// What a page asks of the store, the main thread only hands on. While a task holds the window
// state's store and the registry of open stores, every command of the table is dispatched from
// the main thread without waiting, and so is the main thread's own write of the window's state;
// no store file is read or written there. Once the holder lets go, the document's calls take
// effect in the order it made them, after the window's write.
TEST_F(StoreCommands, TheMainThreadWaitsForNoStoreWork) {
  auto window_state = open("app_data.json");
  const json rid = call("load", {{"path", "app_data.json"}}).value;
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "a"}, {"value", 1}}), ok(nullptr));
  std::atomic<int> file_work_on_main{0};
  plugin->state().file_gate = [&](Work, const std::string&) {
    if (shell::on_main_thread()) ++file_work_on_main;
  };
  std::shared_ptr<shell::store_detail::StoreData> data;
  {
    std::lock_guard lock(plugin->state().mutex);
    data = plugin->state().stores.at(file.string()).data.lock();
  }
  ASSERT_TRUE(data);
  shell::mark_main_thread();  // this thread

  const std::vector<std::tuple<std::string, json, json>> calls = {
      {"get_store", {{"path", "app_data.json"}}, rid},
      {"load", {{"path", "app_data.json"}}, rid},
      {"set", {{"rid", rid}, {"key", "b"}, {"value", 2}}, nullptr},
      {"get", {{"rid", rid}, {"key", "b"}}, {2, true}},
      {"has", {{"rid", rid}, {"key", "maximized"}}, true},
      {"length", {{"rid", rid}}, 3},
      {"keys", {{"rid", rid}}, {"a", "b", "maximized"}},
      {"values", {{"rid", rid}}, {1, 2, true}},
      {"entries", {{"rid", rid}}, json::array({json::array({"a", 1}), json::array({"b", 2}), json::array({"maximized", true})})},
      {"save", {{"rid", rid}}, nullptr},
      {"delete", {{"rid", rid}, {"key", "a"}}, true},
      {"reload", {{"rid", rid}}, nullptr},
      {"get", {{"rid", rid}, {"key", "a"}}, {1, true}},
      {"clear", {{"rid", rid}}, nullptr},
      {"set", {{"rid", rid}, {"key", "c"}, {"value", 3}}, nullptr},
      {"reset", {{"rid", rid}}, nullptr},
      {"length", {{"rid", rid}}, 0},
  };
  std::vector<test_support::RecordedCall> started;
  {
    StoreHolder holder(*plugin, data);
    shell::write_store_key(window_state, "maximized", true);
    for (const auto& [command, arguments, answer] : calls) started.push_back(start(command, arguments));
    EXPECT_TRUE(holder.holding()) << "the main thread waited for the store";
    for (std::size_t i = 0; i < calls.size(); ++i)
      EXPECT_TRUE(started[i].answers().empty()) << std::get<0>(calls[i]) << " answered while the store was held";
  }
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(answer_of(started[i]), ok(std::get<2>(calls[i]))) << i << ": " << std::get<0>(calls[i]);
  EXPECT_EQ(file_work_on_main.load(), 0);

  std::set<std::string_view> covered;
  for (const auto& c : calls) covered.insert(std::get<0>(c));
  for (const auto& row : plugin->commands()) EXPECT_TRUE(covered.contains(row.name)) << row.name << " is not tried";
}

TEST_F(StoreCommands, TheNamesOfStoresThatNothingHoldsAreForgotten) {
  constexpr int names = 200;
  for (int i = 0; i < names; ++i) {
    const json rid = call("load", {{"path", "n" + std::to_string(i) + ".json"}}).value;
    // Every other store has a save coming, which holds it till it is written.
    if (i % 2) {
      EXPECT_EQ(call("set", {{"rid", rid}, {"key", "i"}, {"value", i}}), ok(nullptr));
    }
    ASSERT_TRUE(app->resources->close({"main", document}, rid.get<shell::ResourceId>()));
  }
  EXPECT_EQ(known_stores(), std::size_t{names / 2});
  timer->advance(shell::store_save_delay);
  EXPECT_EQ(known_stores(), 0u);
  EXPECT_EQ(read_file(folder / "n199.json"), "{\n  \"i\": 199\n}");
  // A name forgotten is loaded again from its file.
  const json rid = call("load", {{"path", "n199.json"}}).value;
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "i"}}), ok({199, true}));
}

// A save holds the store only while it makes its text: another document's calls answer while
// the file is written. Saves of one store land in the order of their snapshots.
TEST_F(StoreCommands, OtherDocumentsCallsAnswerWhileASaveWritesTheFile) {
  const json rid = call("load", {{"path", "page.json"}}).value;
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "a"}, {"value", 1}}), ok(nullptr));
  auto gate = hold_file_work(Work::write, "page.json");
  auto first = start("save", {{"rid", rid}});
  ASSERT_TRUE(gate->wait_held());
  document = "frame";
  EXPECT_EQ(call("load", {{"path", "page.json"}}), ok(rid));

  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "a"}}), ok({1, true}));
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "b"}, {"value", 2}}), ok(nullptr));
  EXPECT_EQ(call("delete", {{"rid", rid}, {"key", "none"}}), ok(false));
  EXPECT_EQ(call("length", {{"rid", rid}}), ok(2));
  EXPECT_EQ(call("get_store", {{"path", "page.json"}}), ok(rid));
  EXPECT_TRUE(gate->holding()) << "a command waited for the save";

  auto second = start("save", {{"rid", rid}});
  document = "page";
  auto third = start("length", {{"rid", rid}});  // behind its own document's save
  EXPECT_TRUE(third.answers().empty());
  gate->open();
  EXPECT_EQ(answer_of(third), ok(2));
  EXPECT_EQ(answer_of(first), ok(nullptr));
  EXPECT_EQ(answer_of(second), ok(nullptr));
  EXPECT_EQ(read_file(folder / "page.json"), "{\n  \"a\": 1,\n  \"b\": 2\n}");
}

// A store's file is read without the registry's lock: another document's get_store and loads of
// other files answer meanwhile; a second load of the same file waits for the first and gets its
// store.
TEST_F(StoreCommands, GetStoreAnswersWhileALoadReadsTheFile) {
  const json other = call("load", {{"path", "other.json"}}).value;
  put_file(R"({"k": 1})", folder / "slow.json");
  auto gate = hold_file_work(Work::read, "slow.json");
  auto first = start("load", {{"path", "slow.json"}});
  ASSERT_TRUE(gate->wait_held());
  document = "frame";
  EXPECT_EQ(call("load", {{"path", "other.json"}}), ok(other));

  EXPECT_EQ(call("get_store", {{"path", "slow.json"}}), ok(nullptr));  // not open yet
  EXPECT_EQ(call("get_store", {{"path", "other.json"}}), ok(other));
  EXPECT_TRUE(call("load", {{"path", "quick.json"}}).ok);
  EXPECT_TRUE(gate->holding()) << "a command waited for the load";

  // Last: while it waits it takes a thread of the task runner, which may have only two.
  auto second = start("load", {{"path", "slow.json"}});
  gate->open();
  const Reply loaded = answer_of(first);
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(answer_of(second), loaded);
  EXPECT_EQ(gate->arrived(), 1u);  // read once
  EXPECT_EQ(call("get", {{"rid", loaded.value}, {"key", "k"}}), ok({1, true}));
}

TEST_F(StoreCommands, UnknownCommandsAreNotTaken) {
  test_support::RecordedCall recorded("plugin:store|close", json::object(), app);
  EXPECT_FALSE(plugin->handle_command("close", std::move(recorded.call)));
  EXPECT_TRUE(recorded.answers().empty());
}

}  // namespace
