/*
 * Tests the store plugin's commands as a page would send them. Each call builds a recorded call
 * for the current document, opens that document in the app's resources, hands the call to the
 * plugin and waits for its answer. The tests cover loading by path, the key and value commands on
 * a resource id, reloading from disk, the exact refusal texts for bad arguments, which documents
 * may use an id, a nesting bound on values, and commands the plugin does not take. The fixture's
 * `document` field picks the caller of every later call, so changing it mid-test switches
 * documents.
 */
#include "shell/core/page_call.hpp"
#include "tests/support/nested_json.hpp"
#include "tests/support/recorded_call.hpp"
#include "tests/unit/shell/plugins/store/store_fixture.hpp"


namespace {

using nlohmann::json;

using Reply = test_support::Answer;

class StoreCommands : public StoreFixture {
 protected:
  // Sends one command as the current `document` and returns its answer. EXPECT_TRUE flags a
  // command the plugin did not take. A call that never answers yields a failed Reply with "no
  // answer", so the comparison fails instead of dereferencing an empty result.
  Reply call(std::string_view command, json arguments) {
    test_support::RecordedCall recorded("plugin:store|" + std::string(command), std::move(arguments), app);
    recorded.call.window_label = recorded.call.webview_label = "main";
    recorded.call.document = document;
    recorded.call.local_page = true;
    app->resources->open_document(shell::DocumentKey{"main", document});  // as the bridge admits it
    EXPECT_TRUE(plugin->handle_command(command, std::move(recorded.call)));
    auto reply = recorded.wait_answer();
    return reply ? *reply : Reply{false, "no answer", {}};
  }
  static Reply ok(json value) { return test_support::resolved(std::move(value)); }
  static Reply failed(std::string text) { return test_support::rejected(std::move(text)); }
  // The document that later calls speak for. Store ids are owned per document, so reassigning this
  // changes which ids a call may use.
  std::string document = "page";
};

TEST_F(StoreCommands, APageThatOpensAppDataReachesTheWindowStateStore) {
  auto window_state = open("app_data.json");
  shell::write_store_key(window_state, "fullscreen", false);

  auto loaded = call("load", {{"path", "app_data.json"}});
  // Loading a path the fixture already opened yields that same store's id rather than a new store.
  ASSERT_EQ(loaded, ok(window_state->resource_id()));
  EXPECT_EQ(call("get_store", {{"path", "app_data.json"}}), loaded);
  const json rid = loaded.value;
  // `get` answers a pair: the value, then whether the key was found. A missing key gives {null,
  // false}.
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "fullscreen"}}), ok({false, true}));
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "fullscreen"}, {"value", true}}), ok(nullptr));
  EXPECT_EQ(shell::read_store_key(window_state, "fullscreen"), json(true));
  EXPECT_EQ(call("save", {{"rid", rid}}), ok(nullptr));
  // Saving writes the entries as JSON with a two-space indent to the fixture's `file`.
  EXPECT_EQ(read_file(file), "{\n  \"fullscreen\": true\n}");
}

TEST_F(StoreCommands, TheCommandsOverOneStore) {
  // `get_store` only looks up an open store and never opens one, so before any load it answers
  // null.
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
  // Keys come back as a, b although b was set first, so listing order does not follow insertion.
  EXPECT_EQ(call("keys", {{"rid", rid}}), ok({"a", "b"}));
  EXPECT_EQ(call("values", {{"rid", rid}}), ok({1, b}));
  EXPECT_EQ(call("entries", {{"rid", rid}}), ok(json::array({json::array({"a", 1}), json::array({"b", b})})));
  EXPECT_EQ(call("length", {{"rid", rid}}), ok(2));
  // `delete` answers whether the key existed, so a second delete of the same key gives false.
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
  // Reload replaces the in-memory entries with the file's, so "gone", which was never saved,
  // disappears.
  EXPECT_EQ(call("reload", {{"rid", rid}}), ok(nullptr));
  EXPECT_EQ(call("entries", {{"rid", rid}}), ok(json::array({json::array({"from_disk", {1, 2}})})));

  put_file("{damaged", folder / "page.json");
  // A file that fails to parse makes reload fail, and the entries loaded before stay in place.
  auto failed_reload = call("reload", {{"rid", rid}});
  EXPECT_FALSE(failed_reload.ok);
  EXPECT_EQ(call("length", {{"rid", rid}}), ok(1));  // entries kept
}

TEST_F(StoreCommands, BadArgumentsAreRefusedWithAClearText) {
  const json rid = call("load", {{"path", "page.json"}}).value;
  // Each case is a command, its arguments and the exact refusal text expected. Non-object
  // arguments count as a missing key, and path checks run before any file is touched.
  const std::tuple<const char*, json, std::string> cases[] = {
      {"load", json::object(), "invalid args `path` for command `load`: command load missing required key path"},
      {"load", {{"path", "/etc/passwd"}}, "store path /etc/passwd must be relative to the application data folder"},
      {"load", {{"path", "../other/app_data.json"}},
       "store path ../other/app_data.json must not leave the application data folder"},
      {"get_store", {{"path", "a/../../x"}}, "store path a/../../x must not leave the application data folder"},
      {"get", {{"key", "a"}}, "invalid args `rid` for command `get`: command get missing required key rid"},
      {"get", {{"rid", "1"}, {"key", "a"}},
       "invalid args `rid` for command `get`: invalid type: string, expected a resource id (a whole number)"},
      {"length", {{"rid", -1}},
       "invalid args `rid` for command `length`: invalid type: integer `-1`, expected a resource id (a whole number)"},
      {"keys", {{"rid", 999}}, "no store is open under the resource id 999"},
      {"set", {{"rid", rid}, {"key", "a"}}, "invalid args `value` for command `set`: command set missing required key value"},
      {"has", {{"rid", rid}, {"key", 5}}, "invalid args `key` for command `has`: invalid type: integer `5`, expected a string"},
      {"clear", json::array({1}), "invalid args `rid` for command `clear`: command clear missing required key rid"},
  };
  for (const auto& [command, arguments, text] : cases)
    EXPECT_EQ(call(command, arguments), failed(text)) << command << " " << arguments.dump();
  // The refused `../other` path must not have created a folder outside the data folder.
  EXPECT_FALSE(std::filesystem::exists(root / "other"));
}

TEST_F(StoreCommands, ARidBelongsToTheDocumentsThatLoadedTheStore) {
  const json rid = call("load", {{"path", "page.json"}}).value;
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "k"}, {"value", 1}}), ok(nullptr));
  const std::string refused = "no store is open under the resource id " + rid.dump();

  document = "cross-origin frame";
  // The frame never loaded this store, so the id is refused with the same text as an unknown id.
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "k"}}), failed(refused));
  // Loading the same file gives this document the same store under the same id.
  EXPECT_EQ(call("get_store", {{"path", "page.json"}}), ok(rid));
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "k"}}), ok({1, true}));

  // The first page goes; the frame still holds the store, until it goes too.
  app->resources->close_document("main", "page");
  EXPECT_EQ(call("length", {{"rid", rid}}), ok(1));
  app->resources->close_document("main", "cross-origin frame");
  // Once both holding documents are closed, the id is gone for everyone.
  EXPECT_EQ(call("length", {{"rid", rid}}), failed(refused));
  EXPECT_EQ(call("get_store", {{"path", "page.json"}}), ok(nullptr));  // nobody holds it: closed, and saved
  // Closing the last holder saved the store, including the "k" entry set by the first page.
  EXPECT_EQ(read_file(folder / "page.json"), "{\n  \"k\": 1\n}");
}

TEST_F(StoreCommands, SetRefusesAValueNestedDeeperThanTheBound) {
  const json rid = call("load", {{"path", "page.json"}}).value;
  // A value nested exactly 512 levels deep is accepted, while 513 is refused, and the refused set
  // adds no key.
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "edge"}, {"value", nested_json::value(512)}}), ok(nullptr));
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "deep"}, {"value", nested_json::value(513)}}),
            failed("invalid args `value` for command `set`: the value nests deeper than 512 levels"));
  EXPECT_EQ(call("keys", {{"rid", rid}}), ok({"edge"}));
}

TEST_F(StoreCommands, UnknownCommandsAreNotTaken) {
  test_support::RecordedCall recorded("plugin:store|close", json::object(), app);
  // An unknown command returns false and sends no answer, leaving the call to be answered
  // elsewhere.
  EXPECT_FALSE(plugin->handle_command("close", std::move(recorded.call)));
  EXPECT_TRUE(recorded.answers().empty());
}

}  // namespace
