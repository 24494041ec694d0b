#pragma once
// The bulk channel: bytes between a page and the application as bytes, never as base64, JSON or
// script values, and never holding the main thread for longer than one chunk. They travel as
// the bodies of requests to the shell's bytes scheme ("bytes://localhost/<ticket>?doc=<token>"),
// which the relay (shell/js/relay.js) makes from its own script world, where the page's content
// security policy does not reach:
//
//   bytes answered to a page  the call's reply names a ticket; the relay fetches the bytes
//                             under it, read from a ByteSource, piece by piece
//   bytes sent by a page      the reply to a call whose arguments hold bytes names a ticket; the
//                             relay sends the bytes under it piece by piece, the call starts
//                             once they are all there, and the response to the last piece
//                             carries its answer; a command that takes them as they come
//                             (byte_upload.hpp) starts at once instead
//
// Pieces (at most bulk_piece_size bytes, one request after the other): the web engine's own
// handling of one response or request body grows faster than its size, and in pieces the
// application holds no more than a piece of the body that the engine passes it.
//
// A ticket is unguessable, minted by an admitted call, good for one transfer, and belongs to
// the calling document in its web view: any other document or web view is refused, and the
// ticket goes when its document goes. The table below keeps them; the scheme itself is the
// backend's.

#include "shell/core/bytes/byte_budget.hpp"
#include "shell/core/lifetime/resources.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {

class ResponderSlot;
class UploadChannel;

// The most bytes that one request of the bulk channel carries.
inline constexpr std::size_t bulk_piece_size = std::size_t{4} << 20;
// The most bytes that one request carries from a page. The engine hands a request's body to
// the application whole, copied on the main thread (measured: a piece of 4 MiB held it for
// about 40 ms), while the bytes answered to a page leave it a few KiB at a time.
inline constexpr std::size_t sent_piece_size = std::size_t{512} << 10;

// Up to this many bytes travel inline instead, as base64 inside the call's message or its
// reply: a request less, which costs more than the base64 text of a few KiB (measured: 8 KiB
// inline 1.1 to 1.7 ms a call, over the bulk channel 2.0 to 2.2 ms; from 16 KiB on the bulk
// channel is the faster). The page side has the same limit (shell/js/core.js).
inline constexpr std::size_t inline_bytes_limit = std::size_t{8} << 10;

std::string encode_base64(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

// How the relay learns of a ticket (shell/core/calls/bridge.hpp): ["send","<ticket>",<piece size>]
// for a call that waits for its bytes.
std::string send_ticket_reply(std::string_view ticket);

// Bytes that the web engine reads in order, on the main thread, at its own pace.
class ByteSource {
 public:
  enum class State { bytes, later, end, failed };
  struct Read {
    State state = State::end;
    std::size_t size = 0;  // bytes copied, for State::bytes
  };

  virtual ~ByteSource() = default;
  // Copies the next bytes into `out` (not empty) and never waits. `later`: none are there yet;
  // the notifier of when_readable is then called once, from any thread, when bytes, the end or
  // a failure come.
  virtual Read read(std::span<std::uint8_t> out) = 0;
  virtual void when_readable(std::function<void()> notify) = 0;
  // Why the bytes failed, once a read said so.
  virtual std::string failure() const = 0;
  // The reader gives up: what is left goes, and a producer learns of it at its next write.
  virtual void cancel() = 0;
  // How many bytes there are in all, when that is known from the start.
  virtual std::optional<std::uint64_t> size() const = 0;
  // All the bytes at once, when they are all there and none was read yet.
  virtual std::optional<std::vector<std::uint8_t>> take_whole() { return std::nullopt; }
  // The bytes are held for the page `owner` from now on: true when the source counts what it
  // holds in `budget` itself (and, producing, waits there for room); false when whoever keeps
  // it must count its size.
  virtual bool count_within(const std::shared_ptr<ByteBudget>&, const DocumentKey&) { return false; }
};

// A source over bytes that are all there already; `lease`, when they were counted before they
// were made, goes as they are read.
std::shared_ptr<ByteSource> byte_source(std::vector<std::uint8_t> bytes, ByteBudget::Lease lease = {});
// The same over a text (an answer's JSON text, which travels as bytes).
std::shared_ptr<ByteSource> text_source(std::string text);

// The bytes of a waiting call's parts, filled in the order they come.
class IncomingBytes {
 public:
  explicit IncomingBytes(std::vector<std::uint64_t> lengths);

  // Where the next bytes go: room in the part being filled; empty once all came. A part's
  // memory grows as its bytes come, never past its length: a length announced costs nothing
  // until the bytes are there. Throws std::bad_alloc when no memory is left for them.
  std::span<std::uint8_t> space();
  void filled(std::size_t count);
  std::uint64_t received() const { return received_; }
  std::uint64_t total() const { return total_; }
  bool complete() const { return received_ == total_; }
  std::vector<std::vector<std::uint8_t>> take_parts() { return std::move(parts_); }

 private:
  std::vector<std::uint64_t> lengths_;
  std::vector<std::vector<std::uint8_t>> parts_;
  std::size_t part_ = 0;     // the part being filled
  std::size_t offset_ = 0;   // filled of it
  std::uint64_t received_ = 0;
  std::uint64_t total_ = 0;
};

// An admitted call that waits for the bytes that its page sends.
struct WaitingCall {
  // The length of each byte part, in order.
  std::vector<std::uint64_t> lengths;
  // Main thread, once: starts the call with its parts. `reply` answers the request that brought
  // the last of them, with a reply as the bridge gives it (shell/core/calls/bridge.hpp).
  std::move_only_function<void(std::vector<std::vector<std::uint8_t>> parts, std::function<void(bool, std::string)> reply)>
      start;
  // Their room in the bulk channel's budget, let go when the call starts.
  ByteBudget::Lease lease = {};
};

class TicketTable {
 public:
  // What a ticket stands for when it is minted: bytes answered to the page, a call that waits
  // for bytes, or a running call that takes them as they come (shell/core/bytes/byte_upload.hpp).
  using Held = std::variant<std::shared_ptr<ByteSource>, WaitingCall, std::shared_ptr<UploadChannel>>;
  // What one request under a ticket gets: the source to read the next piece from, or where to
  // put the next piece that came.
  struct Piece {
    std::string command;  // the call that minted the ticket
    std::variant<std::shared_ptr<ByteSource>, std::shared_ptr<IncomingBytes>, std::shared_ptr<UploadChannel>> bytes;
    // For answered bytes: how many the piece holds at most, and exactly when their size is known.
    std::uint64_t length = bulk_piece_size;
    bool exact = false;
  };

  explicit TicketTable(std::shared_ptr<ByteBudget> budget = std::make_shared<ByteBudget>()) : budget_(std::move(budget)) {}
  TicketTable(const TicketTable&) = delete;
  TicketTable& operator=(const TicketTable&) = delete;

  // A new ticket for `held`, owned by `owner`; fails only when the system gives no random bytes.
  std::expected<std::string, std::string> mint(DocumentKey owner, std::string command, Held held);

  // The next piece of the ticket's transfer, asked by `asker`: refused to every other document
  // than the owner, after the transfer, and while its last piece is still on its way.
  std::expected<Piece, std::string> take_piece(std::string_view ticket, const DocumentKey& asker);
  // A piece of answered bytes went out: `count` bytes, and whether the bytes ended with it.
  // The ticket is used up once they have.
  void piece_sent(std::string_view ticket, std::uint64_t count, bool ended);
  // A piece of sent bytes came in. The call, when that made its bytes complete: the ticket is
  // used up, and the caller starts the call. A running call's ticket is used up once its bytes
  // all came.
  std::optional<WaitingCall> piece_received(std::string_view ticket);
  // The transfer ends unfinished (it failed, or the page gave it up).
  void give_up(std::string_view ticket);

  // Answered bytes that broke off: the reason is kept for one request of the ticket's owner, as
  // the page cannot learn it from the broken transfer itself.
  void keep_failure(std::string ticket, DocumentKey owner, std::string reason);
  std::expected<std::string, std::string> take_failure(std::string_view ticket, const DocumentKey& asker);

  // The tickets of a document, or of every document of a web view, go: answered bytes that
  // nobody fetched are cancelled, calls that wait for bytes never start, and running calls
  // learn that the rest of their bytes will not come.
  void close_document(std::string_view webview, std::string_view document);
  void close_webview(std::string_view webview);

  std::size_t size() const;
  // What the tickets' bytes may hold in memory (byte_budget.hpp).
  const std::shared_ptr<ByteBudget>& budget() const { return budget_; }

 private:
  struct Answered {
    std::shared_ptr<ByteSource> source;
    std::uint64_t sent;
    ByteBudget::Lease lease;  // for a source that does not count itself
  };
  struct Waiting {
    WaitingCall call;
    std::shared_ptr<IncomingBytes> bytes;
  };
  struct Entry {
    std::string ticket;
    DocumentKey owner;
    std::string command;
    // The string: a failure's reason.
    std::variant<Answered, Waiting, std::shared_ptr<UploadChannel>, std::string> held;
    bool busy = false;                                  // a piece is on its way
  };
  std::vector<Entry>::iterator find(std::string_view ticket);
  template <class Pred>
  void drop(Pred gone);

  const std::shared_ptr<ByteBudget> budget_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// How answered bytes reach the relay: small ones that are all there inline, as
// ["inline","<base64>"]; others under a new ticket of `owner`, as ["bytes","<ticket>",<size, or
// null>,<piece size>], which the relay fetches in pieces (without a size, a shorter piece is the
// last).
std::expected<std::string, std::string> answered_bytes_reply(TicketTable& tickets, DocumentKey owner,
                                                             std::string command, std::shared_ptr<ByteSource> bytes);

}  // namespace shell
