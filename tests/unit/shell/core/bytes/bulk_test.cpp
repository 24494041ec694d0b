// The bulk channel's core: the tickets that documents own, and the bounded pipe from a
// producing task to the reader on the main thread.

#include "shell/core/bytes/bulk.hpp"
#include "shell/core/bytes/byte_pipe.hpp"
#include "shell/core/bytes/byte_upload.hpp"
#include "shell/core/lifetime/task_runner.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using shell::ByteSource;
using shell::DocumentKey;
using State = ByteSource::State;

const DocumentKey page{"main", "doc-1"};
const DocumentKey next_page{"main", "doc-2"};  // another document of the same web view
const DocumentKey elsewhere{"other", "doc-1"};  // the same token in another web view

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// What one read gives: its state and bytes.
std::pair<State, std::vector<std::uint8_t>> read(ByteSource& source, std::size_t at_most = 64) {
  std::vector<std::uint8_t> out(at_most);
  const auto r = source.read(out);
  out.resize(r.size);
  return {r.state, out};
}

TEST(TicketTable, ATicketServesOnlyItsDocumentAndOnlyOneTransfer) {
  shell::TicketTable table;
  auto ticket = table.mint(page, "plugin:fs|read", shell::byte_source(bytes({1, 2, 3})));
  ASSERT_TRUE(ticket.has_value()) << ticket.error();
  // 128 random bits: unguessable, and never the same twice.
  EXPECT_TRUE(std::regex_match(*ticket, std::regex("[0-9a-f]{32}"))) << *ticket;
  EXPECT_NE(*table.mint(page, "plugin:fs|read", shell::byte_source({})), *ticket);

  for (const auto& stranger : {next_page, elsewhere})
    EXPECT_EQ(table.take_piece(*ticket, stranger).error(), "the bytes ticket belongs to another document");
  auto piece = table.take_piece(*ticket, page);  // a stranger's request did not use it up
  ASSERT_TRUE(piece.has_value()) << piece.error();
  EXPECT_EQ(piece->command, "plugin:fs|read");
  EXPECT_EQ(piece->length, 3u);
  EXPECT_TRUE(piece->exact);
  auto& source = *std::get<std::shared_ptr<ByteSource>>(piece->bytes);
  EXPECT_EQ(read(source), std::pair(State::bytes, bytes({1, 2, 3})));
  // One piece at a time.
  EXPECT_EQ(table.take_piece(*ticket, page).error(), "the bytes ticket's last piece is still on its way");
  table.piece_sent(*ticket, 3, false);  // all the bytes that were announced: the transfer is over

  EXPECT_EQ(table.take_piece(*ticket, page).error(), "the bytes ticket is unknown or used");
  EXPECT_EQ(table.take_piece("0123", page).error(), "the bytes ticket is unknown or used");
}

TEST(TicketTable, AnsweredBytesGoOutInPieces) {
  shell::TicketTable table;
  const std::uint64_t size = shell::bulk_piece_size + 5;
  const auto ticket = *table.mint(page, "c", shell::byte_source(std::vector<std::uint8_t>(size)));
  auto first = table.take_piece(ticket, page);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->length, shell::bulk_piece_size);
  table.piece_sent(ticket, shell::bulk_piece_size, false);
  auto last = table.take_piece(ticket, page);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->length, 5u);
  table.piece_sent(ticket, 5, false);
  EXPECT_EQ(table.size(), 0u);

  // Bytes of no known size go on until a piece meets their end.
  auto pipe = shell::make_byte_pipe();
  const auto open_ended = *table.mint(page, "c", pipe.source);
  auto piece = table.take_piece(open_ended, page);
  ASSERT_TRUE(piece.has_value());
  EXPECT_FALSE(piece->exact);
  table.piece_sent(open_ended, shell::bulk_piece_size, false);
  EXPECT_TRUE(table.take_piece(open_ended, page).has_value());
  table.piece_sent(open_ended, 1, true);
  EXPECT_EQ(table.size(), 0u);
}

TEST(TicketTable, SentBytesStartTheirCallOnceTheyAreAllThere) {
  shell::TicketTable table;
  std::vector<std::vector<std::uint8_t>> started;
  shell::WaitingCall waiting{{2, 0, 3}, [&](auto parts, auto) { started = std::move(parts); }};
  const auto ticket = *table.mint(page, "plugin:fs|write", std::move(waiting));
  std::shared_ptr<shell::IncomingBytes> incoming;
  auto fill = [&](std::vector<std::uint8_t> piece) {
    auto taken = table.take_piece(ticket, page);
    EXPECT_TRUE(taken.has_value());
    if (!taken) return std::optional<shell::WaitingCall>();
    incoming = std::get<std::shared_ptr<shell::IncomingBytes>>(taken->bytes);
    for (std::size_t at = 0; at < piece.size();) {
      auto space = incoming->space();
      const auto n = std::min(space.size(), piece.size() - at);
      std::copy_n(piece.begin() + at, n, space.begin());
      incoming->filled(n);
      at += n;
    }
    return table.piece_received(ticket);
  };
  EXPECT_FALSE(fill(bytes({1, 2, 3})).has_value());  // across the empty part
  EXPECT_EQ(incoming->received(), 3u);
  auto call = fill(bytes({4, 5}));
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(incoming->space().empty());
  call->start(incoming->take_parts(), [](bool, std::string) {});
  EXPECT_EQ(started, (std::vector<std::vector<std::uint8_t>>{bytes({1, 2}), {}, bytes({3, 4, 5})}));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.take_piece(ticket, page).error(), "the bytes ticket is unknown or used");
}

TEST(TicketTable, TicketsGoWithTheirDocumentsAndTheirTransfers) {
  shell::TicketTable table;
  auto answered = shell::make_byte_pipe();
  auto kept = std::make_shared<int>(0);  // what a waiting call holds
  std::weak_ptr<int> held_by_call = kept;
  bool started = false;
  shell::WaitingCall waiting{{4}, [kept, &started](auto, auto) { started = true; }};
  kept.reset();
  ASSERT_TRUE(table.mint(page, "plugin:test|bytes", answered.source).has_value());
  ASSERT_TRUE(table.mint(page, "plugin:test|upload", std::move(waiting)).has_value());
  ASSERT_TRUE(table.mint(next_page, "plugin:test|bytes", shell::byte_source({})).has_value());
  const auto other = *table.mint(elsewhere, "plugin:test|bytes", shell::byte_source({}));
  table.keep_failure("f1", page, "disk on fire");

  table.close_document("main", "doc-1");
  EXPECT_EQ(table.size(), 2u);
  // Bytes that nobody fetched are cancelled: their producer stops at its next write.
  EXPECT_FALSE(shell::run_to_completion(answered.feed.write(bytes({1}))));
  // A call that waited for bytes never starts, and lets go of what it held.
  EXPECT_FALSE(started);
  EXPECT_TRUE(held_by_call.expired());
  EXPECT_EQ(table.take_failure("f1", page).error(), "the bytes ticket is unknown or used");

  table.close_webview("main");
  EXPECT_EQ(table.size(), 1u);

  // A transfer given up half way (the page cancelled it) cancels the bytes too.
  auto cancelled = shell::make_byte_pipe();
  const auto ticket = *table.mint(page, "c", cancelled.source);
  ASSERT_TRUE(table.take_piece(ticket, page).has_value());
  cancelled.source.reset();
  table.give_up(ticket);
  EXPECT_FALSE(shell::run_to_completion(cancelled.feed.write(bytes({1}))));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.take_piece(other, elsewhere).has_value());
}

TEST(TicketTable, TheReasonOfBrokenBytesIsKeptForOneRequestOfItsOwner) {
  shell::TicketTable table;
  table.keep_failure("t", page, "the file could not be read: Input/output error");
  EXPECT_EQ(table.take_piece("t", page).error(), "the bytes ticket is unknown or used");  // no bytes under it
  EXPECT_EQ(table.take_failure("t", next_page).error(), "the bytes ticket belongs to another document");
  EXPECT_EQ(table.take_failure("t", page), "the file could not be read: Input/output error");
  EXPECT_EQ(table.take_failure("t", page).error(), "the bytes ticket is unknown or used");
}

// A producer on an executor that the test runs by hand: what it has done so far is exact.
class Producer {
 public:
  Producer(shell::ByteFeed feed, std::vector<std::vector<std::uint8_t>> chunks, bool finish = true) {
    asio::co_spawn(
        ctx_,
        [this, feed = std::move(feed), chunks = std::move(chunks), finish]() mutable -> asio::awaitable<void> {
          for (auto& chunk : chunks) {
            const bool ok = co_await feed.write(std::move(chunk));
            results.push_back(ok);
            if (!ok) co_return;
          }
          if (finish) feed.finish();
        },
        asio::detached);
  }
  // Runs what is ready to run, and no more.
  void step() {
    ctx_.poll();
    ctx_.restart();
  }
  std::vector<bool> results;  // of the writes so far

 private:
  asio::io_context ctx_;
};

TEST(BytePipe, AFastProducerWaitsForTheReaderAndTheReaderNeverWaits) {
  auto pipe = shell::make_byte_pipe(std::nullopt, 4);
  auto& source = *pipe.source;
  Producer producer(std::move(pipe.feed), {bytes({0, 1, 2}), bytes({3, 4, 5}), bytes({6, 7, 8, 9, 10, 11})});
  producer.step();
  // The first chunk fits; the second would pass the bound and waits for the reader.
  EXPECT_EQ(producer.results, (std::vector<bool>{true}));
  EXPECT_EQ(read(source, 1), std::pair(State::bytes, bytes({0})));
  producer.step();
  EXPECT_EQ(producer.results, (std::vector<bool>{true}));  // 2 unread and 3 more would pass 4
  EXPECT_EQ(read(source), std::pair(State::bytes, bytes({1, 2})));
  producer.step();
  EXPECT_EQ(producer.results, (std::vector<bool>{true, true}));
  // A chunk larger than the bound waits until the pipe is empty.
  EXPECT_EQ(read(source), std::pair(State::bytes, bytes({3, 4, 5})));
  producer.step();
  EXPECT_EQ(producer.results, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(read(source), std::pair(State::bytes, bytes({6, 7, 8, 9, 10, 11})));
  EXPECT_EQ(read(source).first, State::end);
}

TEST(BytePipe, AReaderThatFindsNothingIsToldWhenThereIs) {
  auto pipe = shell::make_byte_pipe();
  auto& source = *pipe.source;
  EXPECT_EQ(read(source).first, State::later);
  int told = 0;
  source.when_readable([&] { ++told; });
  Producer producer(std::move(pipe.feed), {bytes({9})});
  producer.step();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(read(source), std::pair(State::bytes, bytes({9})));
  EXPECT_EQ(read(source).first, State::end);
  // Told at once when the end is already there.
  source.when_readable([&] { ++told; });
  EXPECT_EQ(told, 2);
}

TEST(BytePipe, HowTheBytesCanFail) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> size;
    std::vector<std::vector<std::uint8_t>> chunks;
    bool finish;
    std::vector<bool> writes;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"more than announced", 2, {bytes({1}), bytes({2, 3})}, true, {true, false},
       "the bytes went beyond the 2 announced"},
      {"fewer than announced", 3, {bytes({1, 2})}, true, {true}, "the bytes ended after 2 of the 3 announced"},
      {"the feed is dropped unfinished", {}, {bytes({1})}, false, {true}, std::string(shell::unfinished_bytes)},
  };
  for (const auto& c : cases) {
    auto pipe = shell::make_byte_pipe(c.size);
    auto& source = *pipe.source;
    {
      Producer producer(std::move(pipe.feed), c.chunks, c.finish);
      producer.step();
      EXPECT_EQ(producer.results, c.writes) << c.what;
    }
    const auto bytes_read = test_support::drain(source);
    ASSERT_FALSE(bytes_read.has_value()) << c.what;
    EXPECT_EQ(bytes_read.error(), c.failure) << c.what;
  }
}

TEST(BytePipe, AFailingProducerGivesItsReason) {
  auto pipe = shell::make_byte_pipe();
  EXPECT_TRUE(shell::run_to_completion(pipe.feed.write(bytes({1, 2}))));
  pipe.feed.fail("the file could not be read: Input/output error");
  EXPECT_EQ(read(*pipe.source).first, State::failed);
  EXPECT_EQ(pipe.source->failure(), "the file could not be read: Input/output error");
  // Once failed, the producer's writes go nowhere.
  EXPECT_FALSE(shell::run_to_completion(pipe.feed.write(bytes({3}))));
}

TEST(BytePipe, AReaderThatGivesUpStopsTheProducer) {
  auto pipe = shell::make_byte_pipe(std::nullopt, 1);
  Producer producer(std::move(pipe.feed), {bytes({1}), bytes({2}), bytes({3})});
  producer.step();
  EXPECT_EQ(producer.results, (std::vector<bool>{true}));  // the second write waits
  pipe.source->cancel();
  producer.step();
  EXPECT_EQ(producer.results, (std::vector<bool>{true, false}));

  // A reader that goes without a word gives up too.
  auto dropped = shell::make_byte_pipe();
  dropped.source.reset();
  EXPECT_FALSE(shell::run_to_completion(dropped.feed.write(bytes({1}))));
}

// Bytes that a running command takes as the page sends them: requests and the command's takes
// in the order the test makes them.
struct Requests {
  std::vector<std::string> replies;  // of the requests answered so far, in order
  shell::UploadChannel::Respond respond() {
    return [this](std::string reply) { replies.push_back(std::move(reply)); };
  }
};
using Taken = std::vector<shell::UploadChannel::Piece>;
auto taker(Taken& taken) {
  return [&taken](shell::UploadChannel::Piece p) { taken.push_back(std::move(p)); };
}
const std::string more(shell::more_bytes_reply);

TEST(UploadChannel, PiecesComeInOrderAndEachRequestWaitsUntilItsPieceIsTaken) {
  shell::UploadChannel channel(5);
  Requests requests;
  Taken taken;
  channel.offer(bytes({1, 2}), requests.respond());
  EXPECT_TRUE(requests.replies.empty());  // the page waits: back-pressure
  channel.take(taker(taken));
  EXPECT_EQ(requests.replies, std::vector<std::string>{more});
  // A take that comes first waits for the piece.
  channel.take(taker(taken));
  EXPECT_EQ(taken.size(), 1u);
  channel.offer(bytes({3, 4, 5}), requests.respond());
  channel.take(taker(taken));
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0], bytes({1, 2}));
  EXPECT_EQ(taken[1], bytes({3, 4, 5}));
  EXPECT_EQ(taken[2], bytes({}));  // all came
  // The last request waits for the call's answer.
  EXPECT_EQ(requests.replies.size(), 1u);
  channel.answer("[true,null]");
  EXPECT_EQ(requests.replies, (std::vector<std::string>{more, "[true,null]"}));
}

TEST(UploadChannel, ACommandThatStopsTakingEndsTheTransferWithItsAnswer) {
  shell::UploadChannel channel(9);
  Requests requests;
  Taken taken;
  channel.offer(bytes({1, 2, 3}), requests.respond());
  channel.take(taker(taken));
  channel.offer(bytes({4, 5, 6}), requests.respond());
  channel.stop();  // the piece that waits is dropped; its request waits for the answer
  EXPECT_EQ(requests.replies, std::vector<std::string>{more});
  channel.answer(R"([false,"the disk is full"])");
  channel.offer(bytes({7, 8, 9}), requests.respond());  // answered at once, never taken
  EXPECT_EQ(requests.replies, (std::vector<std::string>{more, R"([false,"the disk is full"])", R"([false,"the disk is full"])"}));
  EXPECT_EQ(taken.size(), 1u);
}

TEST(UploadChannel, AnUploadThatBreaksMidwayFailsTheCommandsTake) {
  // The request broke, or the document went and its ticket with it.
  for (const bool document_goes : {false, true}) {
    auto channel = std::make_shared<shell::UploadChannel>(6);
    shell::TicketTable table;
    const auto ticket = *table.mint(page, "write", channel);
    Taken taken;
    channel->offer(bytes({1, 2}), [](std::string) {});
    channel->take(taker(taken));
    channel->take(taker(taken));  // waits for the next piece
    if (document_goes) table.close_document("main", "doc-1");
    else channel->fail("the bytes sent could not be read: Connection reset");
    ASSERT_EQ(taken.size(), 2u);
    ASSERT_FALSE(taken[1].has_value());
    EXPECT_EQ(taken[1].error(), document_goes ? "the bytes stopped coming before they were complete"
                                              : "the bytes sent could not be read: Connection reset");
    channel->take(taker(taken));
    EXPECT_FALSE(taken[2].has_value());
    EXPECT_EQ(table.take_piece(ticket, page).has_value(), !document_goes);
  }
}

TEST(ByteUpload, ATaskAwaitsEachPieceAndBytesThatCameWholeAreOnePiece) {
  auto channel = std::make_shared<shell::UploadChannel>(4);
  asio::io_context ctx;
  std::vector<std::vector<std::uint8_t>> got;
  bool ended = false;
  auto read_all = [&](shell::ByteUpload upload) -> asio::awaitable<void> {
    for (;;) {
      auto next = upload.next();
      auto piece = co_await std::move(next);
      if (!piece || piece->empty()) break;
      got.push_back(*piece);
    }
    ended = true;
  };
  asio::co_spawn(ctx, read_all(shell::ByteUpload(channel)), asio::detached);
  ctx.poll();
  ctx.restart();
  EXPECT_TRUE(got.empty());
  channel->offer(bytes({1, 2}), [](std::string) {});
  ctx.poll();
  ctx.restart();
  EXPECT_EQ(got, std::vector<std::vector<std::uint8_t>>{bytes({1, 2})});
  EXPECT_FALSE(ended);
  channel->offer(bytes({3, 4}), [](std::string) {});
  ctx.run();
  EXPECT_EQ(got, (std::vector<std::vector<std::uint8_t>>{bytes({1, 2}), bytes({3, 4})}));
  EXPECT_TRUE(ended);

  got.clear();
  ended = false;
  asio::co_spawn(ctx, read_all(shell::ByteUpload::whole(bytes({5, 6, 7}))), asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(got, std::vector<std::vector<std::uint8_t>>{bytes({5, 6, 7})});
  EXPECT_TRUE(ended);
}

}  // namespace

namespace {

// The leases that a budget granted, in the order it granted them; nullopt for "the page went".
struct Grants {
  // Room for every grant of a test: a lease let go inside the vector may add a grant to it.
  Grants() { got.reserve(16); }
  std::vector<std::optional<shell::ByteBudget::Lease>> got;
  shell::ByteBudget::Granted take() {
    return [this](std::optional<shell::ByteBudget::Lease> lease) { got.push_back(std::move(lease)); };
  }
};

TEST(ByteBudget, WhatWaitsPastABoundIsLetInInOrderAsRoomComes) {
  auto budget = std::make_shared<shell::ByteBudget>(10, 15);
  Grants g;
  budget->reserve(page, 10, g.take());   // the document's bound exactly
  budget->reserve(page, 1, g.take());    // one past it: waits
  budget->reserve(elsewhere, 5, g.take());  // in all 15: fits
  budget->reserve(next_page, 1, g.take());  // one past the bound in all: waits
  ASSERT_EQ(g.got.size(), 2u);
  EXPECT_EQ(g.got[0]->count(), 10u);
  EXPECT_EQ(g.got[1]->count(), 5u);
  EXPECT_EQ(budget->held(), 15u);
  EXPECT_EQ(budget->waiting(), 2u);

  // Letting go of part of a lease lets in the first waiter that fits.
  (void)g.got[0]->take(4);
  ASSERT_EQ(g.got.size(), 4u);
  EXPECT_EQ(g.got[2]->count(), 1u);
  EXPECT_EQ(g.got[3]->count(), 1u);
  EXPECT_EQ(budget->held_by(page), 7u);

  // Bytes already there are counted whatever they come to; what comes after waits for them.
  auto charged = budget->charge(next_page, 100);
  budget->reserve(elsewhere, 1, g.take());
  EXPECT_EQ(g.got.size(), 4u);
  charged = {};
  ASSERT_EQ(g.got.size(), 5u);
  g.got.clear();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(ByteBudget, OneValueLargerThanABoundWaitsForAnEmptyBudgetAndAGoneDocumentIsTold) {
  auto budget = std::make_shared<shell::ByteBudget>(10, 15);
  Grants g;
  budget->reserve(page, 1, g.take());
  budget->reserve(page, 40, g.take());
  budget->reserve(next_page, 40, g.take());
  ASSERT_EQ(g.got.size(), 1u);
  g.got[0] = std::nullopt;  // let go: the document holds nothing, the budget nothing
  ASSERT_EQ(g.got.size(), 2u);
  EXPECT_EQ(g.got[1]->count(), 40u);
  EXPECT_EQ(budget->waiting(), 1u);
  budget->close_document(next_page.webview, next_page.document);
  ASSERT_EQ(g.got.size(), 3u);
  EXPECT_FALSE(g.got[2].has_value());
  EXPECT_EQ(budget->waiting(), 0u);
}

TEST(ByteBudget, BytesHeldForAPageAreCountedUntilItFetchesThem) {
  auto budget = std::make_shared<shell::ByteBudget>(8, 8);
  shell::TicketTable tickets(budget);
  // Answered bytes count from the moment they wait for the page, and go as it fetches them.
  std::vector<std::uint8_t> whole(20000, 1);
  auto ticket = tickets.mint(page, "c", shell::byte_source(whole));
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(budget->held_by(page), 20000u);
  tickets.piece_sent(*ticket, 20000, true);
  EXPECT_EQ(budget->held(), 0u);

  // A pipe counts what it buffers once a page is known, and its producer waits for room.
  auto pipe = shell::make_byte_pipe(std::nullopt, 64);
  auto& source = *pipe.source;
  ASSERT_TRUE(tickets.mint(page, "c", pipe.source).has_value());
  Producer producer(std::move(pipe.feed), {bytes({0, 1, 2, 3, 4, 5}), bytes({6, 7, 8, 9})});
  producer.step();
  EXPECT_EQ(producer.results, (std::vector<bool>{true}));
  EXPECT_EQ(budget->held_by(page), 6u);
  producer.step();
  EXPECT_EQ(producer.results, (std::vector<bool>{true}));  // 6 held and 4 more would pass 8
  EXPECT_EQ(read(source, 3), std::pair(State::bytes, bytes({0, 1, 2})));
  producer.step();
  EXPECT_EQ(producer.results, (std::vector<bool>{true, true}));
  EXPECT_EQ(budget->held_by(page), 7u);
  EXPECT_EQ(read(source), std::pair(State::bytes, bytes({3, 4, 5, 6, 7, 8, 9})));
  EXPECT_EQ(budget->held(), 0u);
  tickets.close_document(page.webview, page.document);
}

TEST(IncomingBytes, MemoryGrowsAsTheBytesComeNeverPastTheLengthAnnounced) {
  // A gibibyte announced takes no gibibyte before a byte has come.
  shell::IncomingBytes big({std::uint64_t{1} << 30});
  EXPECT_EQ(big.space().size(), 64u << 10);
  shell::IncomingBytes parts({100000, 3});
  std::vector<std::size_t> rooms;
  for (auto room = parts.space(); !room.empty(); room = parts.space()) {
    rooms.push_back(room.size());
    std::fill(room.begin(), room.end(), std::uint8_t(rooms.size()));
    parts.filled(room.size());
  }
  EXPECT_EQ(rooms, (std::vector<std::size_t>{65536, 100000 - 65536, 3}));
  EXPECT_TRUE(parts.complete());
  auto taken = parts.take_parts();
  EXPECT_EQ(taken[0].size(), 100000u);
  EXPECT_EQ(taken[0].capacity(), 100000u);
  EXPECT_EQ(taken[0][65535], 1);
  EXPECT_EQ(taken[0][65536], 2);
  EXPECT_EQ(taken[1], bytes({3, 3, 3}));
}

}  // namespace
