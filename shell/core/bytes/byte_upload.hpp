#pragma once
// Bytes that a page sends to a command that is already running, taken piece by piece as they
// come (shell/core/bytes/bulk.hpp): the command need not hold them all at once, and can work on one
// piece while the page sends the next.
//
// The page sends one piece per request and waits for its response before it sends the next, so
// the response is the back-pressure: a piece's request is answered only once the command has
// taken the piece. The response to the last piece, or to the piece that comes once the command
// has answered, is the call's answer.
//
//   struct WriteArgs {
//     shell::ByteUpload data;
//     static constexpr auto fields() { return std::tuple{shell::field("data", &WriteArgs::data)}; }
//   };
//   asio::awaitable<shell::CommandResult> write(shell::PageCall&, WriteArgs& a) {
//     for (;;) {
//       auto piece = co_await a.data.next();
//       if (!piece) co_return std::unexpected(piece.error());  // the page went, or broke off
//       if (piece->empty()) break;                              // all came
//       ...
//     }
//   }

#include "shell/core/bytes/byte_budget.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The response to a piece's request while more pieces are wanted.
inline constexpr std::string_view more_bytes_reply = R"(["more"])";

// What one upload's two sides share: the requests that bring the pieces and the call's answer,
// and the command that takes the pieces. Thread-safe; every callback runs outside its lock.
class UploadChannel {
 public:
  using Piece = std::expected<std::vector<std::uint8_t>, std::string>;
  // Answers one request with the JSON text of its response.
  using Respond = std::move_only_function<void(std::string reply)>;

  explicit UploadChannel(std::uint64_t size) : size_(size) {}
  UploadChannel(const UploadChannel&) = delete;
  UploadChannel& operator=(const UploadChannel&) = delete;
  // Requests still unanswered get a failure: no request is left without a response.
  ~UploadChannel();

  std::uint64_t size() const { return size_; }
  // The bytes that came so far; the sender checks a piece against what is left.
  std::uint64_t received() const;

  // The sending side. A piece that came, with how to answer its request: with more_bytes_reply
  // once the command has taken it, or, for the last piece, with the call's answer; a piece that
  // comes after the command has stopped taking them is dropped and its request gets the answer.
  // `lease`: the piece's room in the bulk channel's budget, let go when the command takes it.
  void offer(std::vector<std::uint8_t> piece, Respond respond, ByteBudget::Lease lease = {});
  // The bytes cannot all come (a request broke, the page went): the command's next take fails
  // with `reason`.
  void fail(std::string reason);

  // The call's answer, as the JSON text of a response: to the request that waits for one, else
  // to the next request. The command takes no more pieces.
  void answer(std::string reply);

  // The command's side. `done` gets the next piece, an empty one once all came, or the failure;
  // called once, from the thread where the piece is there (this one, or the sender's).
  void take(std::move_only_function<void(Piece)> done);
  // The command wants no more: pieces that wait or come are dropped.
  void stop();

  // Callbacks gathered under the lock, called once it is let go.
  using Later = std::vector<std::move_only_function<void()>>;

 private:
  struct Waiting {
    std::vector<std::uint8_t> bytes;
    Respond respond;
    ByteBudget::Lease lease;
  };
  void drop_waiting_locked(Later& later);
  mutable std::mutex mutex_;
  const std::uint64_t size_;
  std::uint64_t received_ = 0;
  std::optional<Waiting> waiting_;                       // a piece not yet taken
  std::move_only_function<void(Piece)> taker_;           // a take that waits for a piece
  std::vector<Respond> unanswered_;                      // requests that wait for the answer
  std::optional<std::string> answer_;
  std::optional<std::string> failure_;
  bool stopped_ = false;
};

// An argument of a command (shell/core/calls/arguments.hpp): the bytes of the call, as they come.
// Bytes that came whole (small ones inline, or several parts) give one piece.
class ByteUpload {
 public:
  ByteUpload() = default;
  explicit ByteUpload(std::shared_ptr<UploadChannel> channel) : channel_(std::move(channel)) {}
  static ByteUpload whole(std::vector<std::uint8_t> bytes);

  // How many bytes the page announced.
  std::uint64_t size() const { return channel_ ? channel_->size() : 0; }
  // The next piece, in order; an empty one once all came; the reason when they cannot come.
  // Waits without holding a thread; from a task.
  asio::awaitable<UploadChannel::Piece> next();
  // Wants no more: the page's further pieces are dropped, and its transfer ends with the answer.
  void stop();

 private:
  std::shared_ptr<UploadChannel> channel_;
};

}  // namespace shell
