/*
 * Keeps the tickets under which bytes travel between a page and the application, with the sources
 * and buffers that carry them. A call mints a ticket for a ByteSource to answer, a WaitingCall to
 * fill or an UploadChannel. Each request under it takes a piece, which marks the entry busy until
 * piece_sent or piece_received clears it, removes it once the transfer is done, or hands back the
 * call to start. Live entries and kept failure reasons share one list under one mutex, and dropped
 * producers are cancelled or failed only after it is released.
 */
#include "shell/core/bytes/bulk.hpp"

#include "shell/core/bytes/byte_upload.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace shell {
namespace {

// Bytes that are all there: a byte vector, or a text.
template <class Held>
class BufferSource final : public ByteSource {
 public:
  // size_ is taken once here, so size() still reports the full length after reads or cancel have
  // emptied the held bytes.
  BufferSource(Held bytes, ByteBudget::Lease lease)
      : bytes_(std::move(bytes)), size_(bytes_.size()), lease_(std::move(lease)) {}

  Read read(std::span<std::uint8_t> out) override {
    if (at_ == bytes_.size()) return {State::end, 0};
    // Example: with 10 bytes held and 4 read, an `out` of 16 gets n = 6, and the next read reports
    // the end.
    const std::size_t n = std::min(out.size(), bytes_.size() - at_);
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    // What was read is the engine's now.
    (void)lease_.take(n);
    return {State::bytes, n};
  }
  // Never `later`: everything is there.
  void when_readable(std::function<void()> notify) override { notify(); }
  std::string failure() const override { return {}; }
  void cancel() override {
    bytes_ = {};
    at_ = 0;
    lease_ = {};
  }
  std::optional<std::uint64_t> size() const override { return size_; }
  // Only a byte vector that nothing was read from is handed over whole; at_ then sits at the end,
  // so later reads report the end, and the lease goes with the bytes. A text always answers null,
  // so its bytes take the ticket path.
  std::optional<std::vector<std::uint8_t>> take_whole() override {
    if constexpr (std::is_same_v<Held, std::vector<std::uint8_t>>) {
      if (at_ != 0) return std::nullopt;
      at_ = bytes_.size();
      lease_ = {};
      return std::move(bytes_);
    } else {
      return std::nullopt;
    }
  }
  // A source holding a non-empty lease counts itself, so mint charges nothing more; one without is
  // charged there by its size.
  bool count_within(const std::shared_ptr<ByteBudget>&, const DocumentKey&) override { return lease_.count() > 0; }

 private:
  Held bytes_;
  std::size_t at_ = 0;
  std::uint64_t size_;
  ByteBudget::Lease lease_;
};

// The first room that a part's bytes get; it doubles as they fill it.
constexpr std::uint64_t incoming_step = std::uint64_t{64} << 10;

constexpr std::string_view unknown_ticket = "the bytes ticket is unknown or used";
constexpr std::string_view foreign_ticket = "the bytes ticket belongs to another document";

// Sixteen bytes from getrandom become 32 lowercase hex digits; a call cut short by a signal is
// retried, a short read continues where it stopped, and an error or a read of zero fails the mint.
std::expected<std::string, std::string> random_ticket() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("no random bytes for a bytes ticket: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (auto b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

}  // namespace

// Each three bytes become four digits; one or two bytes left are padded with '='. Example: 4 bytes
// give one full group plus two digits and "==", 8 characters, as reserved by (4 + 2) / 3 * 4.
std::string encode_base64(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (rest == 2 ? std::uint32_t(bytes[i + 1]) << 8 : 0);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += rest == 2 ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Only padded text whose length is a multiple of four is accepted, and empty text gives no bytes.
// At most two trailing '=' are stripped; any other '=' fails as an unexpected character.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::unexpected("bytes are not base64: length is not a multiple of 4");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text.substr(0, text.size() - padding)) {
    const int v = value_of(c);
    if (v < 0) return std::unexpected("bytes are not base64: unexpected character");
    // The accumulator is not masked: the shift drops its high bits, and only the low ones are
    // read. Example: two digits before "==" give 12 bits, so one byte and four unused bits.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The piece size tells the relay how much to send per request: 524288 bytes.
std::string send_ticket_reply(std::string_view ticket) {
  return R"(["send",")" + std::string(ticket) + R"(",)" + std::to_string(sent_piece_size) + "]";
}

std::shared_ptr<ByteSource> byte_source(std::vector<std::uint8_t> bytes, ByteBudget::Lease lease) {
  return std::make_shared<BufferSource<std::vector<std::uint8_t>>>(std::move(bytes), std::move(lease));
}

std::shared_ptr<ByteSource> text_source(std::string text) {
  return std::make_shared<BufferSource<std::string>>(std::move(text), ByteBudget::Lease{});
}

// Every part starts empty, and total_ is the sum of the announced lengths, so complete() already
// holds when every length is zero.
IncomingBytes::IncomingBytes(std::vector<std::uint64_t> lengths)
    : lengths_(std::move(lengths)), parts_(lengths_.size()) {
  for (auto length : lengths_) total_ += length;
}

std::span<std::uint8_t> IncomingBytes::space() {
  // Full parts are skipped, zero-length ones included, so the caller never gets an empty span
  // while bytes are still due.
  while (part_ < parts_.size() && offset_ == lengths_[part_]) {
    ++part_;
    offset_ = 0;
  }
  if (part_ == parts_.size()) return {};
  auto& part = parts_[part_];
  if (offset_ == part.size()) {
    // Grown by doubling, from a small start, to at most the part's length: what the page only
    // announced takes no memory.
    const std::uint64_t length = lengths_[part_];
    // Example: a 1 MiB part grows to 64, 128, 256 and 512 KiB, then 1 MiB; a 10 KiB part gets its
    // 10 KiB at once. Reserving first asks for that capacity rather than one the vector picks
    // itself.
    const std::uint64_t grown = std::min<std::uint64_t>(length, std::max<std::uint64_t>(offset_ + incoming_step, 2 * offset_));
    part.reserve(static_cast<std::size_t>(grown));
    part.resize(static_cast<std::size_t>(grown));
  }
  return std::span(part).subspan(offset_);
}

// count must not exceed the span space() last returned; once offset_ reaches the part's length,
// the next space() moves on to the following part.
void IncomingBytes::filled(std::size_t count) {
  offset_ += count;
  received_ += count;
}

// Matches live transfers only: a kept failure reason may carry the same ticket text and is found
// by take_failure alone. Callers hold mutex_.
std::vector<TicketTable::Entry>::iterator TicketTable::find(std::string_view ticket) {
  return std::ranges::find_if(
      entries_, [&](const Entry& e) { return e.ticket == ticket && !std::holds_alternative<std::string>(e.held); });
}

std::expected<std::string, std::string> TicketTable::mint(DocumentKey owner, std::string command, Held held) {
  // The ticket is made before the lock is taken, so waiting for the system's random bytes holds up
  // no other request.
  auto ticket = random_ticket();
  if (!ticket) return ticket;
  std::variant<Answered, Waiting, std::shared_ptr<UploadChannel>, std::string> what;
  if (auto* source = std::get_if<std::shared_ptr<ByteSource>>(&held)) {
    // From now on the bytes wait for the page: counted, by the source itself where it produces
    // them still, else here by their size.
    ByteBudget::Lease lease;
    // A source of unknown size that does not count itself is held with an empty lease, outside the
    // budget.
    if (!(*source)->count_within(budget_, owner))
      if (const auto size = (*source)->size()) lease = budget_->charge(owner, *size);
    what = Answered{std::move(*source), 0, std::move(lease)};
  } else if (auto* channel = std::get_if<std::shared_ptr<UploadChannel>>(&held)) {
    what = std::move(*channel);
  } else {
    auto& call = std::get<WaitingCall>(held);
    // The lengths are copied before the call is moved, so IncomingBytes and the call each keep
    // them.
    auto bytes = std::make_shared<IncomingBytes>(call.lengths);
    what = Waiting{std::move(call), std::move(bytes)};
  }
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{*ticket, std::move(owner), std::move(command), std::move(what), false});
  return ticket;
}

std::expected<TicketTable::Piece, std::string> TicketTable::take_piece(std::string_view ticket,
                                                                      const DocumentKey& asker) {
  std::lock_guard lock(mutex_);
  auto it = find(ticket);
  if (it == entries_.end()) return std::unexpected(std::string(unknown_ticket));
  // Refused without using it up: the owner's own request may still come.
  if (!(it->owner == asker)) return std::unexpected(std::string(foreign_ticket));
  // One piece at a time: the flag stays set until piece_sent or piece_received clears it or the
  // entry goes.
  if (it->busy) return std::unexpected("the bytes ticket's last piece is still on its way");
  it->busy = true;
  if (auto* answered = std::get_if<Answered>(&it->held)) {
    Piece piece{it->command, answered->source};
    if (const auto size = answered->source->size()) {
      // Example: with 10 MiB in all and 8 MiB sent, the piece is exactly 2 MiB; without a known
      // size it is bulk_piece_size long and not exact.
      piece.length = std::min<std::uint64_t>(bulk_piece_size, *size - answered->sent);
      piece.exact = true;
    }
    return piece;
  }
  if (auto* channel = std::get_if<std::shared_ptr<UploadChannel>>(&it->held)) return Piece{it->command, *channel};
  return Piece{it->command, std::get<Waiting>(it->held).bytes};
}

void TicketTable::piece_sent(std::string_view ticket, std::uint64_t count, bool ended) {
  // Let go once the lock is: a waiter let in may come back to the table.
  ByteBudget::Lease sent;
  // Declared before the lock guard, `sent` and `done` are destroyed after it unlocks, so the lease
  // and the finished entry are released outside the lock.
  std::optional<Entry> done;
  std::lock_guard lock(mutex_);
  auto it = find(ticket);
  if (it == entries_.end()) return;
  auto& answered = std::get<Answered>(it->held);
  answered.sent += count;
  sent = answered.lease.take(count);
  const auto size = answered.source->size();
  // The transfer ends when the reader says so or, with a known size, when the bytes sent reach it.
  if (ended || (size && answered.sent >= *size)) {
    done.emplace(std::move(*it));
    entries_.erase(it);
  } else {
    it->busy = false;
  }
}

std::optional<WaitingCall> TicketTable::piece_received(std::string_view ticket) {
  std::lock_guard lock(mutex_);
  auto it = find(ticket);
  if (it == entries_.end()) return std::nullopt;
  if (auto* channel = std::get_if<std::shared_ptr<UploadChannel>>(&it->held)) {
    // An upload channel's ticket goes once the channel has received its whole size; its call
    // already runs, so nothing is returned.
    if ((*channel)->received() >= (*channel)->size()) entries_.erase(it);
    else it->busy = false;
    return std::nullopt;
  }
  auto& waiting = std::get<Waiting>(it->held);
  // Incomplete bytes leave the ticket open for the next piece; complete ones hand the call back
  // and remove the entry, so the call starts only once.
  if (!waiting.bytes->complete()) {
    it->busy = false;
    return std::nullopt;
  }
  WaitingCall call = std::move(waiting.call);
  entries_.erase(it);
  return call;
}

// A failure reason kept under the same ticket stays in place.
void TicketTable::give_up(std::string_view ticket) {
  drop([&](const Entry& e) { return e.ticket == ticket && !std::holds_alternative<std::string>(e.held); });
}

void TicketTable::keep_failure(std::string ticket, DocumentKey owner, std::string reason) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{std::move(ticket), std::move(owner), {}, std::move(reason), false});
}

// Read once: the reason is erased as it is returned, and a foreign asker is refused without using
// it up.
std::expected<std::string, std::string> TicketTable::take_failure(std::string_view ticket, const DocumentKey& asker) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find_if(
      entries_, [&](const Entry& e) { return e.ticket == ticket && std::holds_alternative<std::string>(e.held); });
  if (it == entries_.end()) return std::unexpected(std::string(unknown_ticket));
  if (!(it->owner == asker)) return std::unexpected(std::string(foreign_ticket));
  std::string reason = std::move(std::get<std::string>(it->held));
  entries_.erase(it);
  return reason;
}

template <class Pred>
void TicketTable::drop(Pred gone) {
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    // The entries that stay keep their order; the returned range holds those to go, moved out and
    // erased under the lock. Their remaining contents, WaitingCall leases among them, die with the
    // local vector after the lock.
    auto keep = std::ranges::stable_partition(entries_, [&](const Entry& e) { return !gone(e); });
    std::ranges::move(keep, std::back_inserter(dropped));
    entries_.erase(keep.begin(), keep.end());
  }
  // Outside the lock: a producer that learns of the end may come back to the table.
  for (auto& e : dropped) {
    if (auto* answered = std::get_if<Answered>(&e.held)) answered->source->cancel();
    if (auto* channel = std::get_if<std::shared_ptr<UploadChannel>>(&e.held))
      (*channel)->fail("the bytes stopped coming before they were complete");
  }
}

// Failure reasons of the document go too, before the budget drops what it counted for it.
void TicketTable::close_document(std::string_view webview, std::string_view document) {
  drop([&](const Entry& e) { return e.owner.webview == webview && e.owner.document == document; });
  budget_->close_document(webview, document);
}

void TicketTable::close_webview(std::string_view webview) {
  drop([&](const Entry& e) { return e.owner.webview == webview; });
  budget_->close_webview(webview);
}

std::size_t TicketTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::expected<std::string, std::string> answered_bytes_reply(TicketTable& tickets, DocumentKey owner,
                                                             std::string command, std::shared_ptr<ByteSource> bytes) {
  const auto size = bytes->size();
  // Example: a 5 KiB byte-vector source answers inline; a 5 KiB text source, whose take_whole
  // gives nothing, and any source over 8 KiB get a ticket instead.
  if (size && *size <= inline_bytes_limit)
    if (auto whole = bytes->take_whole()) return R"(["inline",")" + encode_base64(*whole) + R"("])";
  auto ticket = tickets.mint(std::move(owner), std::move(command), std::move(bytes));
  if (!ticket) return ticket;
  return R"(["bytes",")" + *ticket + R"(",)" + (size ? std::to_string(*size) : "null") + "," +
         std::to_string(bulk_piece_size) + "]";
}

}  // namespace shell
