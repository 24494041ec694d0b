// Calls that a relay sends together: answers that are there come with the batch, the others
// through their awaits, and only to the document that made them.

#include "shell/core/calls/call_batch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

struct Reply {
  bool ok = false;
  std::string text;
  bool operator==(const Reply&) const = default;
};

// Handles a batch's messages as a bridge would: "now" answers at once, "fail" is a failure of
// the bridge itself, "slow" answers when the test says.
struct Fixture {
  std::shared_ptr<shell::CallBatches> batches = std::make_shared<shell::CallBatches>();
  std::vector<shell::Responder> slow;

  std::function<void(std::string_view, shell::Responder)> one = [this](std::string_view text, shell::Responder r) {
    const auto cmd = json::parse(text).at("cmd").get<std::string>();
    if (cmd == "now") r(true, R"([true,"now"])");
    else if (cmd == "fail") r(false, "broken");
    else slow.push_back(std::move(r));
  };

  // The reply to `message` from web view `webview`, if one came by now.
  std::shared_ptr<std::optional<Reply>> send(const std::string& message, const std::string& webview = "main") {
    auto got = std::make_shared<std::optional<Reply>>();
    shell::Responder reply = [got](bool ok, std::string text) { *got = Reply{ok, std::move(text)}; };
    EXPECT_TRUE(batches->handle(message, webview, reply, one)) << message;
    return got;
  }
};

std::string call(std::string_view cmd, std::string_view doc) {
  return json{{"cmd", cmd}, {"url", "app://localhost/"}, {"main", true}, {"doc", doc}, {"args", json::object()}}.dump();
}

std::string batch(const std::vector<std::string>& texts) { return json{{"batch", texts}}.dump(); }

std::string await(std::string_view key, std::string_view doc) {
  return json{{"await", key}, {"url", "app://localhost/"}, {"main", true}, {"doc", doc}}.dump();
}

TEST(CallBatches, AnswersThatAreThereComeWithTheBatchAndTheOthersThroughTheirAwaits) {
  Fixture f;
  auto reply = f.send(batch({call("now", "a"), call("slow", "a"), call("fail", "a"), call("slow", "a")}));
  ASSERT_TRUE(reply->has_value());
  EXPECT_TRUE((*reply)->ok);
  EXPECT_EQ(json::parse((*reply)->text),
            json::parse(R"([[true,"now"],["later","1"],["error","broken"],["later","2"]])"));
  ASSERT_EQ(f.slow.size(), 2u);
  EXPECT_EQ(f.batches->waiting(), 2u);

  // The answer before its await, and the await before its answer.
  f.slow[0](true, R"([true,"first"])");
  EXPECT_EQ(**f.send(await("1", "a")), (Reply{true, R"([true,"first"])"}));
  auto second = f.send(await("2", "a"));
  EXPECT_FALSE(second->has_value());
  f.slow[1](false, "gone wrong");
  EXPECT_EQ(**second, (Reply{false, "gone wrong"}));
  EXPECT_EQ(f.batches->waiting(), 0u);

  // A key asked for twice, or never given, names no call.
  EXPECT_FALSE((*f.send(await("1", "a")))->ok);
  EXPECT_FALSE((*f.send(await("77", "a")))->ok);
}

TEST(CallBatches, OnlyTheCallingDocumentGetsItsAnswer) {
  Fixture f;
  f.send(batch({call("now", "a"), call("slow", "a")}));
  f.slow[0](true, R"([true,"secret"])");
  const Reply refused{false, "invalid message from the page: no call of this document answers under 1"};
  EXPECT_EQ(**f.send(await("1", "b")), refused);
  EXPECT_EQ(**f.send(await("1", "a"), "other"), refused);
  EXPECT_EQ(**f.send(await("1", "a")), (Reply{true, R"([true,"secret"])"}));
}

TEST(CallBatches, WhatWaitsGoesWithItsDocumentOrWebView) {
  Fixture f;
  f.send(batch({call("slow", "a"), call("slow", "b")}));
  f.send(batch({call("slow", "c"), call("now", "c")}), "other");
  auto waiting = f.send(await("1", "a"));
  f.batches->close_document("main", "a");
  EXPECT_EQ(**waiting, (Reply{false, "the document that made the call went away"}));
  // An answer that comes after its document went is dropped.
  f.slow[0](true, "[true,1]");
  EXPECT_EQ(f.batches->waiting(), 2u);
  f.batches->close_webview("main");
  EXPECT_EQ(f.batches->waiting(), 1u);
  f.batches->close_webview("other");
  EXPECT_EQ(f.batches->waiting(), 0u);
}

TEST(CallBatches, AnswersFromOtherThreads) {
  Fixture f;
  std::vector<std::string> calls(50, call("slow", "a"));
  auto reply = f.send(batch(calls));
  ASSERT_TRUE(reply->has_value());
  std::vector<std::shared_ptr<std::optional<Reply>>> awaited;
  std::thread answering([&] {
    for (std::size_t i = 0; i < f.slow.size(); ++i) f.slow[i](true, "[true," + std::to_string(i) + "]");
  });
  for (int i = 1; i <= 50; ++i) awaited.push_back(f.send(await(std::to_string(i), "a")));
  answering.join();
  // Awaits that waited got their answers on the answering thread; the rest take them now.
  for (int i = 1; i <= 50; ++i) {
    auto got = awaited[i - 1]->has_value() ? awaited[i - 1] : f.send(await(std::to_string(i), "a"));
    EXPECT_EQ(**got, (Reply{true, "[true," + std::to_string(i - 1) + "]"})) << i;
  }
}

TEST(CallBatches, OtherMessagesAreLeftAndBadBatchesRefused) {
  Fixture f;
  shell::Responder untouched = [](bool, std::string) { FAIL() << "answered"; };
  EXPECT_FALSE(f.batches->handle(call("now", "a"), "main", untouched, f.one));
  EXPECT_TRUE(untouched);
  for (const std::string bad : {R"({"batch":[]})", R"({"batch":[1]})", R"({"batch":"x"})", R"({"batch":[)"}) {
    auto reply = f.send(bad);
    ASSERT_TRUE(reply->has_value()) << bad;
    EXPECT_EQ(**reply, (Reply{false, "invalid message from the page: a batch must be a list of message texts"})) << bad;
  }
  EXPECT_EQ(**f.send(R"({"await":1,"doc":"a"})"),
            (Reply{false, "invalid message from the page: an await names no call"}));
}

}  // namespace
