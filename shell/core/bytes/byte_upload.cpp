/*
 * Passes an upload's pieces from the page to a command. offer takes each piece with a callback
 * that replies to the page, take hands the next piece to the command, and answer, fail and stop
 * end the exchange. A piece not yet taken is parked in waiting_ with its budget lease, and its
 * reply is withheld until take. The reply to the last piece, and to pieces that come after stop or
 * fail, is kept in unanswered_ until answer gives the command's reply. Callbacks gathered in a
 * Later list run after mutex_ is released.
 */
#include "shell/core/bytes/byte_upload.hpp"

#include "shell/core/bytes/json_text.hpp"
#include "shell/core/lifetime/task_runner.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace shell {
namespace {

void run(UploadChannel::Later& later) {
  for (auto& f : later) f();
}

// A JSON array whose first element is false and whose second is the reason as a JSON string.
std::string failure_reply(std::string_view reason) { return "[false," + json_text(std::string(reason)) + "]"; }

}  // namespace

UploadChannel::~UploadChannel() {
  // Each withheld reply, including the parked piece's, gets a failure, so no page request is left
  // without an answer.
  for (auto& respond : unanswered_) respond(failure_reply("the command ended without an answer"));
  if (waiting_) waiting_->respond(failure_reply("the command ended without an answer"));
}

std::uint64_t UploadChannel::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void UploadChannel::offer(std::vector<std::uint8_t> piece, Respond respond, ByteBudget::Lease lease) {
  Later later;
  {
    std::lock_guard lock(mutex_);
    received_ += piece.size();
    // received_ grows before any branch, so last holds for the piece that reaches size_ and for
    // each one after it.
    const bool last = received_ >= size_;
    if (answer_) {
      // After an answer, each further piece gets that same reply at once.
      later.push_back([respond = std::move(respond), reply = *answer_]() mutable { respond(std::move(reply)); });
    } else if (stopped_ || failure_) {
      // Dropped; the request waits for the answer that the command gives once it learns of it.
      unanswered_.push_back(std::move(respond));
    } else if (piece.empty()) {
      // Nothing to hand over; at the end a waiting take learns that all came.
      if (last) {
        // The last reply waits for answer, and a waiting take gets an empty Piece, which signals
        // that all bytes came.
        unanswered_.push_back(std::move(respond));
        if (taker_) later.push_back([taker = std::exchange(taker_, nullptr)]() mutable { taker(Piece{}); });
      } else {
        later.push_back([respond = std::move(respond)]() mutable { respond(std::string(more_bytes_reply)); });
      }
    } else if (taker_) {
      // The last piece's reply waits for answer; the other pieces tell the page to send more while
      // the taker works.
      if (last) unanswered_.push_back(std::move(respond));
      else later.push_back([respond = std::move(respond)]() mutable { respond(std::string(more_bytes_reply)); });
      later.push_back([taker = std::exchange(taker_, nullptr), piece = std::move(piece)]() mutable {
        taker(std::move(piece));
      });
    } else {
      // Parked with its reply and lease: the page hears nothing until take hands the piece over.
      waiting_ = Waiting{std::move(piece), std::move(respond), std::move(lease)};
    }
  }
  run(later);
}

void UploadChannel::fail(std::string reason) {
  Later later;
  {
    std::lock_guard lock(mutex_);
    // Ignored after an answer or an earlier failure, so the first reason stays.
    if (answer_ || failure_) return;
    failure_ = reason;
    drop_waiting_locked(later);
    if (taker_)
      later.push_back([taker = std::exchange(taker_, nullptr), reason = std::move(reason)]() mutable {
        taker(std::unexpected(std::move(reason)));
      });
  }
  run(later);
}

void UploadChannel::answer(std::string reply) {
  Later later;
  {
    std::lock_guard lock(mutex_);
    if (answer_) return;
    // stopped_ makes a later take fail instead of waiting, and answer_ makes each later offer
    // reply at once.
    answer_ = reply;
    stopped_ = true;
    drop_waiting_locked(later);
    // Each withheld reply now gets the command's reply.
    for (auto& respond : unanswered_)
      later.push_back([respond = std::move(respond), reply]() mutable { respond(std::move(reply)); });
    unanswered_.clear();
    if (taker_)
      later.push_back([taker = std::exchange(taker_, nullptr)]() mutable {
        taker(std::unexpected(std::string("the call was answered before its bytes were taken")));
      });
  }
  run(later);
}

void UploadChannel::take(std::move_only_function<void(Piece)> done) {
  Later later;
  {
    std::lock_guard lock(mutex_);
    if (waiting_) {
      auto respond = std::move(waiting_->respond);
      auto bytes = std::move(waiting_->bytes);
      // The lease is released outside the lock, since giving back room may run other waiters'
      // callbacks.
      later.push_back([lease = std::move(waiting_->lease)]() mutable { lease = {}; });
      waiting_.reset();
      // Taken: the page may send the next piece while this one is worked on.
      if (received_ >= size_) unanswered_.push_back(std::move(respond));
      else later.push_back([respond = std::move(respond)]() mutable { respond(std::string(more_bytes_reply)); });
      later.push_back([done = std::move(done), bytes = std::move(bytes)]() mutable { done(std::move(bytes)); });
    } else if (failure_) {
      later.push_back([done = std::move(done), reason = *failure_]() mutable { done(std::unexpected(std::move(reason))); });
    } else if (stopped_) {
      later.push_back([done = std::move(done)]() mutable {
        done(std::unexpected(std::string("the bytes were given up before they all came")));
      });
    } else if (received_ >= size_) {
      later.push_back([done = std::move(done)]() mutable { done(Piece{}); });
    } else {
      // Only one taker is kept; the next offer, fail or answer resolves it.
      taker_ = std::move(done);
    }
  }
  run(later);
}

void UploadChannel::stop() {
  Later later;
  {
    std::lock_guard lock(mutex_);
    // Later pieces are then held unanswered until answer, and take fails instead of waiting.
    stopped_ = true;
    drop_waiting_locked(later);
  }
  run(later);
}

void UploadChannel::drop_waiting_locked(Later& later) {
  if (!waiting_) return;
  // The dropped piece's reply waits for the command's answer.
  unanswered_.push_back(std::move(waiting_->respond));
  // Its room in the budget goes once the lock does.
  later.push_back([lease = std::move(waiting_->lease)]() mutable { lease = {}; });
  waiting_.reset();
}

ByteUpload ByteUpload::whole(std::vector<std::uint8_t> bytes) {
  // The channel is sized to the bytes, so one offer delivers them all and its reply is ignored;
  // with no bytes, size 0 makes take end at once.
  auto channel = std::make_shared<UploadChannel>(bytes.size());
  if (!bytes.empty()) channel->offer(std::move(bytes), [](std::string) {});
  return ByteUpload(std::move(channel));
}

asio::awaitable<UploadChannel::Piece> ByteUpload::next() {
  // Not a coroutine of its own: the awaitable that the initiation makes is the whole wait, and
  // it holds the channel until the piece comes.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(UploadChannel::Piece)>(
      [channel = channel_](auto handler) {
        // Resumer wraps the asio handler. With no channel, the wait ends with an empty Piece, as
        // at the end of the bytes.
        task_detail::Resumer resume(std::move(handler));
        if (!channel) return resume(UploadChannel::Piece{});
        channel->take([resume = std::move(resume)](UploadChannel::Piece piece) mutable { resume(std::move(piece)); });
      },
      asio::use_awaitable);
}

void ByteUpload::stop() {
  if (channel_) channel_->stop();
}

}  // namespace shell
