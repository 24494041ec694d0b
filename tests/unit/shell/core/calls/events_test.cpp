/*
 * Tests the event broadcaster and the "event" page service: which names are valid, how one payload
 * text reaches native listeners at once and web views through the main queue, how targets choose
 * who hears an emit, what removing listeners and web views does, and what the service accepts and
 * refuses. The fixture attaches three fake web views that record the scripts handed to them. A
 * test only sees page deliveries after it drains the main queue. Some scripts are then run under
 * node after the relay script to check what the page itself receives.
 */
#include "shell/core/calls/events.hpp"

#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/calls/page_call.hpp"
#include "shell/js/scripts.hpp"
#include "shell/services/builtin_services.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace {

using shell::EventBroadcaster;
using shell::EventTarget;

// Runs what the main thread has queued.
void drain_main_queue() { shell::run_main_queue(); }

// A web view as the backend attaches it: the scripts handed to it, in order.
struct FakeWebview {
  // Each call of the delivery appends one script. The lambda captures `this`, so it works only
  // while this FakeWebview lives.
  std::vector<std::string> scripts;
  shell::ScriptDelivery delivery() {
    return [this](std::string script) { scripts.push_back(std::move(script)); };
  }
};

// The good names mix letters and digits with '-', '/', ':' and '_'. The bad ones include the empty
// name, a space, a dot, non-ASCII bytes, a bar, a newline, a quote and a comma.
TEST(EventNames, LettersDigitsAndFourMarks) {
  for (std::string_view good : {"download_progress", "a-b/c:d_E9", "store://change", "x"})
    EXPECT_TRUE(shell::is_valid_event_name(good)) << good;
  for (std::string_view bad : {"", "a b", "a.b", "caf\xc3\xa9", "a|b", "line\n", "a\"b", "a,b"})
    EXPECT_FALSE(shell::is_valid_event_name(bad)) << bad;

  // An App holding only an event broadcaster is enough for broadcast_event.
  auto app = std::make_shared<shell::App>();
  app->events = std::make_shared<EventBroadcaster>();
  int writes = 0;
  // The writer counts its calls: a refused name must be rejected before the payload text is
  // written, so `writes` stays 0.
  auto result = shell::broadcast_event(app, "bad name", [&](std::string& out) { ++writes, out += "1"; });
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("bad name"), std::string::npos);
  EXPECT_EQ(writes, 0);
  // Native listening checks the name too, and a refused listen yields no id.
  EXPECT_FALSE(app->events->listen("a b", [](std::uint64_t, const std::string&) {}).has_value());
}

// Each test starts with an open main queue, since one test closes it, and with three fake web
// views attached under the labels "main", "other" and "quiet".
class Broadcasting : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::reopen_main_queue();
    app->events = std::make_shared<EventBroadcaster>();
    app->events->attach_webview("main", main.delivery());
    app->events->attach_webview("other", other.delivery());
    app->events->attach_webview("quiet", quiet.delivery());
  }
  void TearDown() override {
    // Runs the deliveries still queued while this fixture's web views exist, then reopens the
    // queue for the next test.
    drain_main_queue();
    shell::reopen_main_queue();
  }
  EventBroadcaster& events() { return *app->events; }

  shell::AppHandle app = std::make_shared<shell::App>();
  FakeWebview main, other, quiet;
};

// listen_page takes the web view, the label that label-targeted emits match, the event name and
// the page's handler number. It returns the listener's id.
TEST_F(Broadcasting, ThePayloadIsWrittenOnceAndThatOneTextReachesEveryListener) {
  ASSERT_TRUE(events().listen_page("main", "main", "download_progress", 11).has_value());
  auto second = events().listen_page("main", "main", "download_progress", 12);
  ASSERT_TRUE(events().listen_page("other", "w2", "download_progress", 13).has_value());
  ASSERT_TRUE(events().listen_page("quiet", "w3", "something_else", 14).has_value());
  // Records each native listener's id together with the address of the payload string it was
  // handed, so the test can tell one shared text from copies.
  std::vector<std::pair<std::uint64_t, const std::string*>> native;
  auto n1 = events().listen("download_progress", [&](std::uint64_t id, const std::string& p) { native.emplace_back(id, &p); });
  auto n2 = events().listen("download_progress", [&](std::uint64_t id, const std::string& p) { native.emplace_back(id, &p); });
  std::string payload_seen;
  events().listen("download_progress", [&](std::uint64_t, const std::string& p) { payload_seen = p; });

  int writes = 0;
  // The writer appends the payload JSON to the text the broadcaster gives it. It is called once,
  // however many listeners there are.
  auto result = shell::broadcast_event(app, "download_progress", [&](std::string& out) {
    ++writes;
    out += R"({"fileId":"x","downloaded":512,"total":0})";
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(writes, 1);
  ASSERT_EQ(native.size(), 2u);
  EXPECT_EQ(native[0].first, *n1);
  EXPECT_EQ(native[1].first, *n2);
  EXPECT_EQ(native[0].second, native[1].second);  // the same text, not copies
  EXPECT_EQ(payload_seen, R"({"fileId":"x","downloaded":512,"total":0})");

  // Page deliveries wait for the main thread.
  EXPECT_TRUE(main.scripts.empty());
  // Until this drain no web view has a script. Afterwards "main" and "other" have one each, and
  // "quiet" has none because it only listens for another event.
  drain_main_queue();
  ASSERT_EQ(main.scripts.size(), 1u);
  ASSERT_EQ(other.scripts.size(), 1u);
  EXPECT_TRUE(quiet.scripts.empty());
  // The script passes the name, a flat list of id and handler pairs for this web view, and the
  // payload as a JSON string. The id 1 here shows that ids in a new broadcaster start at 1.
  EXPECT_EQ(main.scripts[0], "window.__shellRelay&&window.__shellRelay.event([\"download_progress\",[1,11," +
                                 std::to_string(*second) +
                                 ",12],\"{\\\"fileId\\\":\\\"x\\\",\\\"downloaded\\\":512,\\\"total\\\":0}\"]);");
}

// A label reaches the page listeners registered under that label. The app target reaches only
// native listeners. A default target reaches both.
TEST_F(Broadcasting, TargetsOfEmitTo) {
  events().listen_page("main", "main", "e", 1);
  events().listen_page("other", "second-window", "e", 2);
  int native_calls = 0;
  events().listen("e", [&](std::uint64_t, const std::string&) { ++native_calls; });

  ASSERT_TRUE(events().emit({EventTarget::Kind::label, "second-window"}, "e", "1").has_value());
  ASSERT_TRUE(events().emit({EventTarget::Kind::label, "main"}, "e", "2").has_value());
  // A label no listener uses is still a successful emit that delivers nothing.
  ASSERT_TRUE(events().emit({EventTarget::Kind::label, "nobody"}, "e", "3").has_value());
  ASSERT_TRUE(events().emit({EventTarget::Kind::app, ""}, "e", "4").has_value());
  ASSERT_TRUE(events().emit({}, "e", "5").has_value());
  drain_main_queue();
  EXPECT_EQ(main.scripts.size(), 2u);   // "2" and "5"
  EXPECT_EQ(other.scripts.size(), 2u);  // "1" and "5"
  EXPECT_EQ(native_calls, 2);           // "4" and "5"
}

// A listener's target narrows which of the events sent to a label it hears; what is sent to
// everyone or to its document passes every target. The web view "main" of the window "main" has
// listeners without a target (1), for the window's label (2) and for "other" (3).
TEST_F(Broadcasting, AListenersTargetNarrowsWhatItHears) {
  // Registers a listener in the web view "main" under the label "main", in document `document`,
  // with the optional target label it hears.
  auto with = [&](std::uint64_t handler, std::string_view document, std::optional<std::string> heard) {
    ASSERT_TRUE(events().listen_page("main", "main", "e", handler, document, std::move(heard)).has_value());
  };
  with(1, "doc", std::nullopt);
  with(2, "doc", "main");
  with(3, "doc", "other");
  events().listen_page("other", "w2", "e", 9, "doc2", "other");  // hears what is sent to "other"
  // Each case gives a target, the handlers of "main" that hear it in registration order, and
  // whether handler 9 in "other" hears it.
  const struct {
    EventTarget target;
    std::vector<std::uint64_t> main_handlers;  // heard in "main", in order
    bool other_heard;
  } cases[] = {
      {{}, {1, 2, 3}, true},
      {{EventTarget::Kind::label, "main"}, {1, 2}, false},
      {{EventTarget::Kind::label, "other"}, {}, true},
      {{EventTarget::Kind::document, "main", "doc"}, {1, 2, 3}, false},
      {{EventTarget::Kind::app, ""}, {}, false},
  };
  // With the label "other", the web view "main" is not reached at all, so handler 3 hears nothing
  // even though its target is "other". Handler 9 in the web view "other" does hear it.
  for (const auto& c : cases) {
    main.scripts.clear();
    other.scripts.clear();
    ASSERT_TRUE(events().emit(c.target, "e", "0").has_value());
    drain_main_queue();
    std::string handlers;
    if (!main.scripts.empty()) {
      ASSERT_EQ(main.scripts.size(), 1u);
      const auto& script = main.scripts[0];
      // The handler list is the text between the first ",[" and the next "]": the id and handler
      // pairs of the delivery.
      const auto open = script.find(",[") + 2;
      handlers = script.substr(open, script.find(']', open) - open);
    }
    std::string expected;
    for (auto h : c.main_handlers) {
      // "<id>,<handler>" pairs: the ids are 1, 2, 3 as registered.
      if (!expected.empty()) expected += ',';
      expected += std::to_string(h) + "," + std::to_string(h);
    }
    EXPECT_EQ(handlers, expected) << c.target.label << " kind " << int(c.target.kind);
    EXPECT_EQ(!other.scripts.empty(), c.other_heard) << c.target.label << " kind " << int(c.target.kind);
  }
  // A close request goes to a label: only listeners that would hear it count.
  EXPECT_TRUE(events().has_page_listener("main", "e"));
  // Handlers 1 and 2 hear sends to "main". Once both are removed, only handler 3 remains, and its
  // target "other" would not hear a send to "main".
  events().unlisten_page("main", 1);
  events().unlisten_page("main", 2);
  EXPECT_FALSE(events().has_page_listener("main", "e"));
  // Handler 9 in "other" has the target "other", so it still counts for its own web view.
  EXPECT_TRUE(events().has_page_listener("other", "e"));
}

// Native listeners run inside broadcast_event itself. Only the hand-off to a web view needs the
// main queue.
TEST_F(Broadcasting, AClosedMainQueueFailsTheBroadcastButNativeListenersStillHearIt) {
  int native_calls = 0;
  events().listen("e", [&](std::uint64_t, const std::string&) { ++native_calls; });
  shell::close_main_queue();
  // Nothing to hand to a web view: nothing can fail.
  EXPECT_TRUE(shell::broadcast_event(app, "e", std::string("1")).has_value());
  // Now a page listener exists, so the delivery must be queued. The closed queue makes it fail,
  // with an error that mentions the main thread.
  events().listen_page("main", "main", "e", 1);
  auto result = shell::broadcast_event(app, "e", std::string("2"));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("main thread"), std::string::npos);
  // Both broadcasts reached the native listener, including the one whose page delivery failed.
  EXPECT_EQ(native_calls, 2);
}

// All 200 broadcasts come from one worker thread before the queue is drained. Script i must
// therefore carry payload i.
TEST_F(Broadcasting, EachWebviewReceivesTheBroadcastsOfOneThreadInOrder) {
  events().listen_page("main", "main", "tick", 1);
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(shell::broadcast_event(app, "tick", std::to_string(i)).has_value());
  });
  worker.join();
  drain_main_queue();
  ASSERT_EQ(main.scripts.size(), 200u);
  // A delivery without a document ends with the quoted payload followed by `"]);`, so this finds
  // payload i at the end of script i.
  for (int i = 0; i < 200; ++i) EXPECT_NE(main.scripts[i].find("\"" + std::to_string(i) + "\"]);"), std::string::npos);
}

TEST_F(Broadcasting, RemovedListenersAndWebviewsReceiveNothingMore) {
  auto id = events().listen_page("main", "main", "e", 1);
  events().listen_page("other", "other", "e", 2);
  // This listener fails the test if it is ever called. Removing it returns true.
  auto native = events().listen("e", [](std::uint64_t, const std::string&) { FAIL() << "removed native listener"; });
  EXPECT_TRUE(events().unlisten(*native));
  ASSERT_TRUE(events().emit({}, "e", "1").has_value());
  events().detach_webview("other");  // its delivery was already queued: dropped
  drain_main_queue();
  EXPECT_EQ(main.scripts.size(), 1u);
  EXPECT_TRUE(other.scripts.empty());
  // A detached web view can no longer take listeners.
  EXPECT_FALSE(events().listen_page("other", "other", "e", 4).has_value());

  EXPECT_TRUE(events().unlisten_page("main", *id));
  // A listener can be removed once. The second removal reports false.
  EXPECT_FALSE(events().unlisten_page("main", *id));
  // "main" has no listener now, so this emit queues nothing for it. "3" also reaches nobody,
  // because drop_page_listeners removed handler 3. Only "4" is queued, and re-attaching drops it,
  // so the single script from "1" remains.
  ASSERT_TRUE(events().emit({}, "e", "2").has_value());
  events().listen_page("main", "main", "e", 3);
  events().drop_page_listeners("main");  // a new document in the web view
  ASSERT_TRUE(events().emit({}, "e", "3").has_value());
  events().listen_page("main", "main", "e", 5);
  ASSERT_TRUE(events().emit({}, "e", "4").has_value());
  events().attach_webview("main", main.delivery());  // attached anew: the queued delivery is dropped
  drain_main_queue();
  EXPECT_EQ(main.scripts.size(), 1u);
}

// Runs `script` with node after the relay, in a world of its own as in the web view, and returns
// the detail of the "shell-event" DOM event that the relay hands to the page.
std::optional<std::string> run_delivery_in_node(const std::string& script) {
  // Returns nullopt when node cannot run, so callers can skip or leave out the check.
  if (std::system("node --version > /dev/null 2>&1") != 0) return std::nullopt;
  // The directory name carries the process id, so test processes running at the same time use
  // different directories.
  auto dir = std::filesystem::temp_directory_path() / ("events_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "relay.js") << shell::js::relay_script();
  std::ofstream(dir / "delivery.js") << script;
  // The vm world offers a document EventTarget, CustomEvent, a MutationObserver stub, crypto and a
  // location, and `window` and `top` are the world itself. It runs the relay and then the
  // delivery, and prints the event's detail or "none".
  std::ofstream(dir / "run.js") << R"(
    const vm = require("vm"), fs = require("fs");
    const document = new EventTarget();
    let detail = null;
    document.addEventListener("shell-event", (e) => { detail = e.detail; });
    const MutationObserver = class { observe() {} };
    const world = vm.createContext({ document, CustomEvent, MutationObserver, crypto: globalThis.crypto,
                                     location: { href: "about:blank" } });
    world.window = world; world.top = world;
    const windowEvents = new EventTarget();
    world.addEventListener = windowEvents.addEventListener.bind(windowEvents);
    world.removeEventListener = windowEvents.removeEventListener.bind(windowEvents);
    vm.runInContext(fs.readFileSync(__dirname + "/relay.js", "utf8"), world);
    vm.runInContext(fs.readFileSync(__dirname + "/delivery.js", "utf8"), world);
    process.stdout.write(detail === null ? "none" : detail);
  )";
  std::string cmd = "node " + (dir / "run.js").string();
  std::string out;
  // Reads all of node's output. If popen fails, the output stays empty.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  // The directory is removed whatever node printed.
  std::filesystem::remove_all(dir);
  return out;
}

// The handler number is one below the 9007199254740992 that the Refusals test rejects. The payload
// holds a "__proto__" key, quotes, backslashes, control characters and multibyte UTF-8 text, and
// must reach the page unchanged as a string.
TEST_F(Broadcasting, APayloadWithLineSeparatorsAndControlCharactersReachesThePageExactly) {
  auto id = events().listen_page("main", "main", "download_progress", 9007199254740991);
  const std::string file_id = "q\"b\\s/l\nr\rt\tc\x01\x1f del\x7f \xe2\x80\xa8 \xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x98\x80";
  const std::string payload = R"({"__proto__":{"x":1},"fileId":)" + nlohmann::json(file_id).dump() +
                              R"(,"downloaded":18446744073709551615,"total":0})";
  ASSERT_TRUE(shell::broadcast_event(app, "download_progress", std::string(payload)).has_value());
  drain_main_queue();
  ASSERT_EQ(main.scripts.size(), 1u);

  // The detail is the JSON array the relay hands to the page: the name, the id and handler pairs,
  // and the payload text.
  auto detail = run_delivery_in_node(main.scripts[0]);
  if (!detail) GTEST_SKIP() << "node is not installed";
  auto delivery = nlohmann::json::parse(*detail);
  EXPECT_EQ(delivery[0], "download_progress");
  EXPECT_EQ(delivery[1], nlohmann::json({*id, 9007199254740991ULL}));
  EXPECT_EQ(delivery[2].get<std::string>(), payload);  // byte for byte
  EXPECT_EQ(nlohmann::json::parse(delivery[2].get<std::string>())["fileId"], file_id);
}

// The "event" page service as the bridge calls it.
class EventService : public Broadcasting {
 protected:
  // The service under test. call() builds each page call it handles.
  std::shared_ptr<shell::Service> service = shell::make_event_service();
  struct Result {
    bool handled;
    bool ok;
    nlohmann::json value;
  };
  // Builds a recorded "plugin:event|<command>" call from a remote page (local_page is false), with
  // the window label "<webview>-window". `handled` says whether the service took the command. `ok`
  // and `value` come from the last answer, and stay false and null if there was none.
  Result call(std::string_view command, nlohmann::json args, bool main_frame = true,
              std::string webview = "main") {
    test_support::RecordedCall recorded("plugin:event|" + std::string(command), std::move(args), app);
    shell::PageCall& c = recorded.call;
    c.local_page = false;
    c.window_label = webview + "-window";
    c.webview_label = std::move(webview);
    c.main_frame = main_frame;
    Result r{false, false, nullptr};
    r.handled = service->handle_command(command, std::move(c));
    if (auto answers = recorded.answers(); !answers.empty()) {
      r.ok = answers.back().ok;
      r.value = answers.back().value;
    }
    return r;
  }
};

TEST_F(EventService, ListenEmitUnlisten) {
  // The listen reply value is the new listener's id, an unsigned number.
  auto listened = call("listen", {{"event", "saved"}, {"target", {{"kind", "Any"}}}, {"handler", 77}});
  ASSERT_TRUE(listened.handled && listened.ok) << listened.value;
  ASSERT_TRUE(listened.value.is_number_unsigned());
  std::string native_payload;
  events().listen("saved", [&](std::uint64_t, const std::string& p) { native_payload = p; });

  // The native listener gets the payload as compact JSON text. An emit without a payload gives the
  // text "null".
  auto emitted = call("emit", {{"event", "saved"}, {"payload", {{"n", 1}, {"s", "\xe2\x80\xa8"}}}});
  ASSERT_TRUE(emitted.ok) << emitted.value;
  EXPECT_EQ(emitted.value, nullptr);
  EXPECT_EQ(native_payload, "{\"n\":1,\"s\":\"\xe2\x80\xa8\"}");
  EXPECT_TRUE(call("emit", {{"event", "saved"}}).ok);
  EXPECT_EQ(native_payload, "null");
  drain_main_queue();
  ASSERT_EQ(main.scripts.size(), 2u);
  // The delivery to "main" pairs the returned id with the page's handler number 77.
  EXPECT_NE(main.scripts[0].find("[" + std::to_string(listened.value.get<std::uint64_t>()) + ",77]"),
            std::string::npos);

  // After unlisten the emit reaches no page listener, so no third script is queued.
  auto removed = call("unlisten", {{"event", "saved"}, {"eventId", listened.value}});
  EXPECT_TRUE(removed.ok && removed.value == nullptr);
  call("emit", {{"event", "saved"}});
  drain_main_queue();
  EXPECT_EQ(main.scripts.size(), 2u);
}

// A watcher's change, a menu item's click: the business of the document that owns the resource.
TEST_F(EventService, AnEventForOneDocumentReachesThatDocumentOnly) {
  // Builds the call directly, setting only the web view and the document, and returns the listener
  // id from the last answer.
  auto listen = [&](const std::string& document, std::uint64_t handler, std::string webview = "main") {
    test_support::RecordedCall recorded("plugin:event|listen", nlohmann::json{{"event", "fs://change"}, {"handler", handler}},
                                        app);
    recorded.call.webview_label = std::move(webview);
    recorded.call.document = document;
    service->handle_command("listen", std::move(recorded.call));
    return recorded.answers().back().value.get<std::uint64_t>();
  };
  const auto a1 = listen("doc-a", 1);
  const auto a2 = listen("doc-a", 2);
  listen("doc-b", 3);            // another document's listener in the same web view
  listen("doc-a", 4, "other");  // the same token in another web view
  int native_calls = 0;
  events().listen("fs://change", [&](std::uint64_t, const std::string&) { ++native_calls; });

  const std::string payload = R"({"path":"/x"})";
  // emit_to_document takes the web view and the document.
  ASSERT_TRUE(shell::emit_to_document(app, {"main", "doc-a"}, "fs://change", payload).has_value());
  // A document in a sub-frame cannot listen: an event for it reaches nobody.
  ASSERT_TRUE(shell::emit_to_document(app, {"main", "doc-frame"}, "fs://change", payload).has_value());
  // A web view that is not attached still gives success, with nothing delivered.
  ASSERT_TRUE(shell::emit_to_document(app, {"gone", "doc-a"}, "fs://change", payload).has_value());
  EXPECT_FALSE(shell::emit_to_document(app, {"main", "doc-a"}, "bad name", payload).has_value());
  drain_main_queue();
  ASSERT_EQ(main.scripts.size(), 1u);
  // Only doc-a's listeners in "main", handlers 1 and 2, are listed. The document is passed as a
  // second argument to the relay. Native listeners are not called for an event meant for one
  // document.
  EXPECT_EQ(main.scripts[0], "window.__shellRelay&&window.__shellRelay.event([\"fs://change\",[" + std::to_string(a1) +
                                 ",1," + std::to_string(a2) + ",2],\"{\\\"path\\\":\\\"/x\\\"}\"],\"doc-a\");");
  EXPECT_TRUE(other.scripts.empty());
  EXPECT_EQ(native_calls, 0);

  // The relay hands it on only to that document: the one in node's world is another.
  if (auto detail = run_delivery_in_node(main.scripts[0])) {
    EXPECT_EQ(*detail, "none");
  }

  // What is meant for everyone still reaches everyone.
  ASSERT_TRUE(shell::broadcast_event(app, "fs://change", std::string(payload)).has_value());
  drain_main_queue();
  ASSERT_EQ(main.scripts.size(), 2u);
  EXPECT_NE(main.scripts[1].find(",3]"), std::string::npos);
  EXPECT_EQ(main.scripts[1].find("\"doc-a\""), std::string::npos);
  EXPECT_EQ(other.scripts.size(), 1u);
  EXPECT_EQ(native_calls, 1);
}

TEST_F(EventService, EmitToReachesTheNamedWindowsWebviews) {
  call("listen", {{"event", "e"}, {"handler", 1}});
  call("listen", {{"event", "e"}, {"handler", 2}}, true, "other");
  // The string target matches the window label that call() gives "main". The WebviewWindow target
  // names the web view "other", and "Any" reaches both, so each web view gets two scripts.
  EXPECT_TRUE(call("emit_to", {{"target", "main-window"}, {"event", "e"}}).ok);
  EXPECT_TRUE(call("emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "other"}}}, {"event", "e"}}).ok);
  EXPECT_TRUE(call("emit_to", {{"target", {{"kind", "Any"}}}, {"event", "e"}}).ok);
  drain_main_queue();
  EXPECT_EQ(main.scripts.size(), 2u);
  EXPECT_EQ(other.scripts.size(), 2u);
}

// Each case is handled by the service but answered with a failure whose error text contains the
// given part.
TEST_F(EventService, Refusals) {
  struct Case {
    const char* command;
    nlohmann::json args;
    bool main_frame;
    const char* webview;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"listen", {{"handler", 1}}, true, "main",
       "invalid args `event` for command `listen`: command listen missing required key event"},
      {"listen", {{"event", "a b"}, {"handler", 1}}, true, "main", "invalid event name `a b`"},
      {"listen", {{"event", "e"}}, true, "main", "command listen missing required key handler"},
      {"listen", {{"event", "e"}, {"handler", -1}}, true, "main", "invalid type: integer `-1`"},
      {"listen", {{"event", "e"}, {"handler", 9007199254740992ULL}}, true, "main", "integer `9007199254740992`"},
      {"listen", {{"event", "e"}, {"handler", 1}}, false, "main", "main frame"},
      {"listen", {{"event", "e"}, {"handler", 1}}, true, "unknown", "web view `unknown` cannot receive events"},
      {"unlisten", {{"event", "e"}, {"eventId", "1"}}, true, "main", "invalid type: string"},
      {"emit", {{"event", 5}}, true, "main", "invalid type: integer `5`, expected a string"},
      {"emit", {{"event", "a.b"}}, true, "main", "invalid event name `a.b`"},
      {"emit_to", {{"event", "e"}}, true, "main", "command emit_to missing required key target"},
      {"emit_to", {{"target", 3}, {"event", "e"}}, true, "main", "invalid type: integer `3`"},
      {"emit_to", {{"target", {{"kind", "X"}}}, {"event", "e"}}, true, "main",
       "invalid args `target` for command `emit_to`: kind: invalid value: string \"X\", expected one of \"Any\", "
       "\"App\", \"AnyLabel\", \"Window\", \"Webview\", \"WebviewWindow\""},
      {"emit_to", {{"target", {{"kind", "Window"}}}, {"event", "e"}}, true, "main",
       "invalid args `target` for command `emit_to`: the target kind \"Window\" needs a label"},
      {"emit_to", {{"target", {{"kind", 1}, {"label", "main"}}}, {"event", "e"}}, true, "main",
       "kind: invalid type: integer `1`, expected one of \"Any\", \"App\""},
      {"emit_to", {{"target", nlohmann::json::object()}, {"event", "e"}}, true, "main", "invalid type: map"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args, c.main_frame, c.webview);
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args;
    ASSERT_TRUE(r.value.is_string()) << r.value;
    EXPECT_NE(r.value.get<std::string>().find(c.error_part), std::string::npos) << r.value;
  }
  // A command the service does not know is left unhandled.
  EXPECT_FALSE(call("listen_all", nlohmann::json::object()).handled);
}

// Every listening web view is handed a script holding the payload on the main thread: the payload's
// JSON text and the name are bounded, counted exactly, however the payload is made up.
TEST_F(EventService, PayloadsAndNamesAreBounded) {
  // The bound is 1048576 bytes of JSON. A string of bound-2 'x' serializes with its two quotes to
  // exactly the bound and passes, and one more byte is refused.
  call("listen", {{"event", "e"}, {"handler", 1}});
  const std::size_t bound = 1 << 20;
  const std::string past = "invalid args `payload` for command `emit`: the payload is more than 1048576 bytes of JSON, "
                           "the most an event may carry";
  struct Case {
    const char* what;
    nlohmann::json payload;
    bool refused;
  };
  // 300000 values of 12345 write "12345," six bytes each, about 1.8 MB. Each \x01 escapes to six
  // bytes, so bound/4 of them make about 1.5 MB.
  const Case cases[] = {
      {"a text whose JSON is the bound", std::string(bound - 2, 'x'), false},
      {"a text one byte past", std::string(bound - 1, 'x'), true},
      {"far past, refused before its text is made", std::string(8 * bound, 'x'), true},
      {"few values, each written long", nlohmann::json(std::vector<int>(300'000, 12345)), true},
      {"escapes that make the text longer", std::string(bound / 4, '\x01'), true},
  };
  for (const auto& c : cases) {
    auto r = call("emit", {{"event", "e"}, {"payload", c.payload}});
    EXPECT_EQ(r.ok, !c.refused) << c.what;
    if (c.refused) {
      EXPECT_EQ(r.value, past) << c.what;
    }
  }
  drain_main_queue();
  // Only the payload at the bound reached "main".
  EXPECT_EQ(main.scripts.size(), 1u);

  // An event name of 1024 bytes passes and 1025 is refused, even for emit_to.
  EXPECT_TRUE(call("emit", {{"event", std::string(1024, 'n')}}).ok);
  auto long_name = call("emit_to", {{"target", "main"}, {"event", std::string(1025, 'n')}});
  EXPECT_EQ(long_name.value, "invalid args `event` for command `emit_to`: the text is 1025 bytes long, longer than the "
                             "bound of 1024 bytes");
}

// The shell's own events reach a page's listeners, but no page may send them: a forged
// "menu://click" would run a menu item's action as if the user had chosen it. A page's answer to
// a close request is the one it sends; names that only look alike are the page's own.
TEST_F(EventService, APageListensForTheShellsEventsButCannotSendThem) {
  // Native listeners record the name each time they hear their event.
  std::vector<std::string> heard;
  for (const char* name : {"menu://click", "window://close-refused", "menu:/click"})
    events().listen(name, [&heard, name](std::uint64_t, const std::string&) { heard.emplace_back(name); });
  // Each name is paired with whether a page may send it. The allowed ones include close-like or
  // menu-like names that differ from the shell's own names.
  const std::pair<const char*, bool> names[] = {
      {"menu://click", false},          {"menu://changed", false},        {"tray://event", false},
      {"window://close-requested", false}, {"window://moved", false},    {"window://destroyed", false},
      {"fs://watch", false},            {"store://change", false},        {"app://theme-changed", false},
      {"window://close-refused", true}, {"menu:/click", true},            {"Menu://click", true},
      {"my://click", true},             {"saved", true},
  };
  for (const auto& [name, allowed] : names) {
    const std::string refusal = "the event `" + std::string(name) +
                                "` is sent by the shell only: a page may listen for it but not send it";
    // A page may listen for every name, including the shell's own.
    EXPECT_TRUE(call("listen", {{"event", name}, {"handler", 1}}).ok) << name;
    // Each name is tried through emit and through emit_to with the App target, so an allowed name
    // reaches the native listeners twice.
    for (const auto& [command, args] : {std::pair{"emit", nlohmann::json{{"event", name}, {"payload", {{"id", "x"}}}}},
                                        std::pair{"emit_to", nlohmann::json{{"target", {{"kind", "App"}}}, {"event", name}}}}) {
      auto r = call(command, args);
      EXPECT_EQ(r.ok, allowed) << command << " " << name;
      if (!allowed) {
        // A refusal's text is prefixed with "event.<command>: ".
        EXPECT_EQ(r.value, "event." + std::string(command) + ": " + refusal) << command;
      }
    }
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"window://close-refused", "window://close-refused", "menu:/click", "menu:/click"}));
  // The shell itself still sends them.
  ASSERT_TRUE(events().emit({}, "menu://click", R"({"id":"x"})"));
  EXPECT_EQ(heard.back(), "menu://click");
}

}  // namespace
