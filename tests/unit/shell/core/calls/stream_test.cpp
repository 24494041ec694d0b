// The stream that a page pulls: what its reads answer, and its bound between a producer and a
// slow page.

#include "shell/core/calls/stream.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using nlohmann::json;
using shell::PageStream;
using test_support::Answer;
using test_support::RecordedCall;
Answer ok(json value) { return test_support::resolved(std::move(value)); }
Answer failed(std::string text) { return test_support::rejected(std::move(text)); }
// A failure that a read answers: after the operation that its PendingAnswer names.
Answer read_failed(const std::string& text) { return failed("read: " + text); }

constexpr std::size_t bound = 1000;

// One read of the stream, as a service's read command makes it.
std::shared_ptr<RecordedCall> read(PageStream& stream) {
  static const shell::AppHandle app = std::make_shared<shell::App>();
  auto recorded = std::make_shared<RecordedCall>("plugin:test|read", json::object(), app);
  stream.read(shell::PendingAnswer(recorded->call.responder, "read"));
  return recorded;
}

// The one answer of a read, waited for within a generous limit; none when it did not come.
std::optional<Answer> waited(const RecordedCall& reading) {
  auto answer = reading.wait_answer();
  EXPECT_EQ(reading.answers().size(), answer ? 1u : 0u);
  return answer;
}

Answer bytes(std::vector<std::uint8_t> data) { return {true, nullptr, {}, std::move(data)}; }

// Waits, within a generous limit, until `condition` holds.
template <class F>
bool eventually(F condition) {
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30); !condition();) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(PageStream, ReadsAnswerTheChunksInOrderThenTheEndOrTheFailure) {
  PageStream stream(bound);
  EXPECT_TRUE(stream.try_push(shell::Bytes{{1, 2, 3}}));
  EXPECT_TRUE(stream.try_push(json("a line")));
  EXPECT_TRUE(stream.try_push(json{{"kind", "change"}}));
  EXPECT_TRUE(stream.try_push(json(nullptr)));  // a chunk of null is not the end
  EXPECT_TRUE(stream.try_push(shell::JsonText{R"({"n":1})"}));
  // Streamed bytes count one here: they wait in a pipe of their own.
  EXPECT_TRUE(stream.try_push(shell::ByteStream{shell::byte_source({4, 5})}));
  EXPECT_EQ(stream.buffered(), 3u + 6u + 17u + 4u + 7u + 1u);
  stream.end();
  EXPECT_FALSE(stream.try_push(json("after the end")));
  EXPECT_EQ(read(stream)->only_answer(), bytes({1, 2, 3}));
  EXPECT_EQ(read(stream)->only_answer(), ok(json::array({"a line"})));
  EXPECT_EQ(read(stream)->only_answer(), ok(json::array({{{"kind", "change"}}})));
  EXPECT_EQ(read(stream)->only_answer(), ok(json::array({nullptr})));
  EXPECT_EQ(read(stream)->only_answer(), ok(json::array({{{"n", 1}}})));
  EXPECT_EQ(read(stream)->only_answer(), bytes({4, 5}));
  EXPECT_EQ(read(stream)->only_answer(), ok(nullptr));
  EXPECT_EQ(read(stream)->only_answer(), ok(nullptr));
  EXPECT_EQ(stream.buffered(), 0u);

  PageStream failing(bound);
  EXPECT_TRUE(failing.try_push(json("before")));
  failing.fail("the disk went away");
  EXPECT_EQ(read(failing)->only_answer(), ok(json::array({"before"})));
  EXPECT_EQ(read(failing)->only_answer(), read_failed("the disk went away"));
  EXPECT_EQ(read(failing)->only_answer(), read_failed("the disk went away"));
}

TEST(PageStream, AReadThatWaitsIsAnsweredByWhatComesNext) {
  const std::pair<const char*, std::function<void(PageStream&)>> cases[] = {
      {"a chunk", [](PageStream& s) { EXPECT_TRUE(s.try_push(json("next"))); }},
      {"the end", [](PageStream& s) { s.end(); }},
      {"a failure", [](PageStream& s) { s.fail("broke"); }},
      {"a cancel", [](PageStream& s) { s.cancel(); }},
      {"a chunk past the bound", [](PageStream& s) { EXPECT_FALSE(s.try_push(shell::Bytes{std::vector<std::uint8_t>(bound + 1)})); }},
  };
  const Answer answers[] = {ok(json::array({"next"})), ok(nullptr), read_failed("broke"), ok(nullptr),
                                          read_failed("a chunk of 1001 bytes is larger than the stream's bound of 1000 bytes")};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    PageStream stream(bound);
    auto waiting = read(stream);
    EXPECT_TRUE(waiting->answers().empty());
    // One read waits at a time.
    EXPECT_EQ(read(stream)->only_answer(), read_failed("a read of this stream is already waiting"));
    cases[i].second(stream);
    EXPECT_EQ(waiting->only_answer(), answers[i]);
    EXPECT_EQ(stream.buffered(), 0u);
  }
}

// A producer that never waits: what it may put in never passes the bound, and what was taken
// arrives whole and in order while the page reads slowly.
TEST(PageStream, AProducerThatNeverWaitsNeverPassesTheBound) {
  PageStream stream(bound);
  constexpr int chunks = 2000;
  std::atomic<std::size_t> most{0};
  std::atomic<int> refused{0};
  std::thread producer([&] {
    for (int i = 0; i < chunks;) {
      // Sizes 1 to 400, so that the bound cuts through chunks.
      shell::Reply chunk = shell::Bytes{std::vector<std::uint8_t>(1 + (i * 37) % 400, static_cast<std::uint8_t>(i))};
      if (stream.try_push(std::move(chunk))) {
        ++i;
      } else {
        ++refused;
        // The chunk refused is left to the producer, whole.
        EXPECT_EQ(std::get<shell::Bytes>(chunk).data.size(), 1u + (i * 37) % 400);
      }
      std::size_t now = stream.buffered();
      for (std::size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
    }
    stream.end();
  });
  int got = 0;
  for (;;) {
    auto answer = waited(*read(stream));
    ASSERT_TRUE(answer.has_value());
    if (!answer->bytes) {
      EXPECT_EQ(*answer, ok(nullptr));
      break;
    }
    ASSERT_EQ(answer->bytes->size(), 1u + (got * 37) % 400) << "chunk " << got;
    ASSERT_EQ(answer->bytes->front(), static_cast<std::uint8_t>(got));
    ++got;
    if (got % 100 == 0) std::this_thread::yield();  // a slow page
  }
  producer.join();
  EXPECT_EQ(got, chunks);
  EXPECT_LE(most.load(), bound);
  EXPECT_GT(refused.load(), 0);  // the page was slower than the producer
}

struct Produced {
  std::atomic<int> pushed{0};
  std::atomic<bool> done{false};
  std::vector<bool> results;
};

// Pushes `count` chunks of a quarter of the bound, then ends.
asio::awaitable<void> produce(PageStream* stream, int count, Produced* out) {
  for (int i = 0; i < count; ++i) {
    // Made before the co_await: g++ 12 mishandles temporaries inside a co_await expression.
    shell::Reply chunk = shell::Bytes{std::vector<std::uint8_t>(bound / 4, std::uint8_t(i))};
    const bool taken = co_await stream->push(std::move(chunk));
    out->results.push_back(taken);
    ++out->pushed;
  }
  stream->end();
  out->done = true;
}

TEST(PageStream, AProducerThatWaitsGoesOnAsThePageReads) {
  PageStream stream(bound);
  Produced produced;
  shell::start_detached_task(produce(&stream, 10, &produced));
  // Four chunks fill the bound; the fifth waits for the page.
  ASSERT_TRUE(eventually([&] { return produced.pushed == 4 && stream.buffered() == bound; }));
  EXPECT_FALSE(produced.done);
  for (int i = 0; i < 10; ++i) {
    auto answer = waited(*read(stream));
    ASSERT_TRUE(answer && answer->bytes.has_value());
    EXPECT_EQ(answer->bytes->front(), i);
    EXPECT_LE(stream.buffered(), bound);
  }
  EXPECT_EQ(waited(*read(stream)), ok(nullptr));
  ASSERT_TRUE(eventually([&] { return produced.done.load(); }));
  EXPECT_EQ(produced.results, std::vector<bool>(10, true));
}

TEST(PageStream, ACancelStopsAProducerThatWaitsAndEndsTheReads) {
  PageStream stream(bound);
  Produced produced;
  shell::start_detached_task(produce(&stream, 10, &produced));
  ASSERT_TRUE(eventually([&] { return produced.pushed == 4 && stream.buffered() == bound; }));
  stream.cancel();
  // Every push from now on is refused: the producer runs to its end at once.
  ASSERT_TRUE(eventually([&] { return produced.done.load(); }));
  EXPECT_EQ(produced.results, (std::vector<bool>{true, true, true, true, false, false, false, false, false, false}));
  EXPECT_EQ(stream.buffered(), 0u);
  EXPECT_EQ(read(stream)->only_answer(), ok(nullptr));
  EXPECT_FALSE(stream.try_push(json(1)));
  EXPECT_TRUE(stream.cancelled());
}

TEST(PageStream, AChunkPastTheBoundFailsTheStream) {
  PageStream stream(bound);
  EXPECT_TRUE(stream.try_push(json("kept")));
  bool pushed = true;
  shell::run_to_completion([](PageStream& s, bool& out) -> asio::awaitable<void> {
    shell::Reply chunk = json(std::string(bound + 1, 'x'));
    out = co_await s.push(std::move(chunk));
  }(stream, pushed));
  EXPECT_FALSE(pushed);
  EXPECT_EQ(read(stream)->only_answer(), ok(json::array({"kept"})));
  EXPECT_EQ(read(stream)->only_answer(), read_failed("a chunk of 1001 bytes is larger than the stream's bound of 1000 bytes"));
}

}  // namespace
