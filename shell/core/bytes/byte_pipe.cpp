/*
 * A bounded in-memory pipe between a producing task (ByteFeed) and a reader (PipeSource), which
 * share one Pipe. Writes append chunks until capacity unread bytes; a write beyond that is parked
 * in waiting_, and its done callback is withheld until read frees room. Once count_within ties the
 * pipe to a ByteBudget, each later chunk first reserves its bytes there. The leases are merged
 * into held_, and read splits them off and gives them back as bytes leave. finish, fail and cancel
 * end the pipe, and callbacks run after mutex_ is released because they may reenter it.
 */
#include "shell/core/bytes/byte_pipe.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace shell {
namespace byte_pipe_detail {

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  using Done = std::function<void(bool)>;

  Pipe(std::optional<std::uint64_t> size, std::size_t capacity) : size_(size), capacity_(capacity) {}

  // budget and owner are copied under the lock, so reserve, whose callback may run right away, is
  // called without the pipe's mutex held.
  void write(std::vector<std::uint8_t> chunk, Done done) {
    std::shared_ptr<ByteBudget> budget;
    DocumentKey owner;
    {
      std::lock_guard lock(mutex_);
      budget = budget_;
      owner = owner_;
    }
    if (!budget || chunk.empty()) return write_counted(std::move(chunk), {}, std::move(done));
    // Held for a page: the chunk waits for its room in the budget first.
    const std::uint64_t count = chunk.size();
    budget->reserve(owner, count,
                    [self = shared_from_this(), chunk = std::move(chunk), done = std::move(done)](
                        std::optional<ByteBudget::Lease> lease) mutable {
                      // No lease means the document closed while the chunk waited for room.
                      if (!lease) return done(false);  // the page went
                      self->write_counted(std::move(chunk), std::move(*lease), std::move(done));
                    });
  }

  bool count_within(const std::shared_ptr<ByteBudget>& budget, const DocumentKey& owner) {
    std::lock_guard lock(mutex_);
    // Only the first call ties the pipe to a budget; later calls keep the first.
    if (budget_) return true;
    budget_ = budget;
    owner_ = owner;
    // What came before is counted as it is.
    held_.merge(budget->charge(owner, buffered_ + waiting_.size()));
    return true;
  }

 private:
  void write_counted(std::vector<std::uint8_t> chunk, ByteBudget::Lease lease, Done done) {
    std::function<void()> notify;
    bool ok = true;
    {
      std::lock_guard lock(mutex_);
      // The lease joins held_ before any check, so a refused chunk's room is given back with the
      // rest.
      held_.merge(std::move(lease));
      if (cancelled_ || ended_ || failed_) {
        ok = false;
      } else if (size_ && written_ + chunk.size() > *size_) {
        fail_locked("the bytes went beyond the " + std::to_string(*size_) + " announced");
        notify = std::move(notify_);
        ok = false;
      } else if (!chunk.empty()) {
        // Counted when accepted, even when parked, so both the size check and finish include a
        // parked chunk.
        written_ += chunk.size();
        // An empty pipe takes a chunk of any size. With capacity 1 MiB, a 3 MiB chunk into an
        // empty pipe is appended whole, so a large chunk never waits forever.
        if (buffered_ == 0 || buffered_ + chunk.size() <= capacity_) {
          append_locked(std::move(chunk));
          notify = std::move(notify_);
        } else {
          // One writer at a time: a task waits for each write before the next.
          waiting_ = std::move(chunk);
          waiting_done_ = std::move(done);
          return;
        }
      }
    }
    // A chunk refused is let go, and so its room.
    if (!ok) let_go_all();
    // notify wakes a reader that found nothing in when_readable; done ends the writer's wait.
    if (notify) notify();
    done(ok);
  }

  // Lets go of the room of what nobody will read.
  void let_go_all() {
    ByteBudget::Lease gone;
    {
      std::lock_guard lock(mutex_);
      // Gives back room only when nothing unread or parked remains; otherwise held_ stays until
      // read takes it or cancel drops it. gone is destroyed after the lock.
      if (buffered_ == 0 && waiting_.empty()) gone = std::move(held_);
    }
  }

 public:
  ByteSource::Read read(std::span<std::uint8_t> out) {
    Done resumed;
    ByteSource::Read result;
    ByteBudget::Lease read_out;
    {
      std::lock_guard lock(mutex_);
      // A failed pipe reports failure at once, because fail_locked has already discarded any
      // buffered bytes.
      if (failed_) return {ByteSource::State::failed, 0};
      std::size_t n = 0;
      while (n < out.size() && !chunks_.empty()) {
        auto& front = chunks_.front();
        // Copies across chunk boundaries. offset_ tracks how far the front chunk has been read,
        // and a chunk is popped once it is used up.
        const std::size_t take = std::min(out.size() - n, front.size() - offset_);
        std::memcpy(out.data() + n, front.data() + offset_, take);
        n += take;
        offset_ += take;
        if (offset_ == front.size()) {
          chunks_.pop_front();
          offset_ = 0;
        }
      }
      buffered_ -= n;
      // The engine has them now; let go once the lock is.
      read_out = held_.take(n);
      // A parked write is appended once the buffer is empty or it fits, and its writer is resumed
      // after the lock.
      if (waiting_done_ && (buffered_ == 0 || buffered_ + waiting_.size() <= capacity_)) {
        append_locked(std::move(waiting_));
        waiting_ = {};
        resumed = std::move(waiting_done_);
        waiting_done_ = nullptr;
      }
      // Zero bytes reads as end only after finish; otherwise it is later, and the reader should
      // wait through when_readable.
      if (n > 0) result = {ByteSource::State::bytes, n};
      else result = {ended_ ? ByteSource::State::end : ByteSource::State::later, 0};
    }
    if (resumed) resumed(true);
    return result;
  }

  void when_readable(std::function<void()> notify) {
    {
      std::lock_guard lock(mutex_);
      // Only one notify is stored, so a second call while the pipe is empty replaces the first. If
      // bytes, end or failure are already there, notify runs at once.
      if (chunks_.empty() && !ended_ && !failed_) {
        notify_ = std::move(notify);
        return;
      }
    }
    notify();
  }

  std::string failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  void cancel() {
    Done resumed;
    ByteBudget::Lease gone;
    {
      std::lock_guard lock(mutex_);
      // Everything held is given back after the lock, the parked writer is resumed with false, and
      // cancelled_ makes each later write return false.
      gone = std::move(held_);
      cancelled_ = true;
      chunks_.clear();
      buffered_ = 0;
      waiting_ = {};
      resumed = std::move(waiting_done_);
      waiting_done_ = nullptr;
      notify_ = nullptr;
    }
    if (resumed) resumed(false);
  }

  void finish() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      if (ended_ || failed_ || cancelled_) return;
      // A short feed fails: with size 100 and 60 written, finish fails the pipe with a message
      // naming both counts.
      if (size_ && written_ != *size_)
        fail_locked("the bytes ended after " + std::to_string(written_) + " of the " + std::to_string(*size_) +
                    " announced");
      else
        ended_ = true;
      notify = std::move(notify_);
    }
    // After finish the buffer stays for the reader, so room is given back here only if nothing
    // remains unread.
    let_go_all();
    if (notify) notify();
  }

  void fail(std::string reason) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      if (ended_ || failed_ || cancelled_) return;
      fail_locked(std::move(reason));
      notify = std::move(notify_);
    }
    let_go_all();
    if (notify) notify();
  }

  std::optional<std::uint64_t> size() const { return size_; }

 private:
  void append_locked(std::vector<std::uint8_t> chunk) {
    buffered_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }
  void fail_locked(std::string reason) {
    failed_ = true;
    failure_ = std::move(reason);
    // Unread bytes are dropped so the reader sees the failure on its next read.
    chunks_.clear();
    buffered_ = 0;
  }

  mutable std::mutex mutex_;
  const std::optional<std::uint64_t> size_;
  const std::size_t capacity_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t offset_ = 0;    // read so far of the first chunk
  std::size_t buffered_ = 0;  // unread bytes in chunks_
  std::uint64_t written_ = 0;
  std::vector<std::uint8_t> waiting_;  // a write that waits for room
  Done waiting_done_;
  std::function<void()> notify_;
  bool ended_ = false;
  bool failed_ = false;
  bool cancelled_ = false;
  std::string failure_;
  // Counted for the page that reads, once that is known.
  std::shared_ptr<ByteBudget> budget_;
  DocumentKey owner_;
  ByteBudget::Lease held_;
};

namespace {

class PipeSource final : public ByteSource {
 public:
  explicit PipeSource(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  // A reader that goes without reading to the end gives up the transfer.
  ~PipeSource() override { pipe_->cancel(); }

  Read read(std::span<std::uint8_t> out) override { return pipe_->read(out); }
  void when_readable(std::function<void()> notify) override { pipe_->when_readable(std::move(notify)); }
  std::string failure() const override { return pipe_->failure(); }
  void cancel() override { pipe_->cancel(); }
  std::optional<std::uint64_t> size() const override { return pipe_->size(); }
  bool count_within(const std::shared_ptr<ByteBudget>& budget, const DocumentKey& owner) override {
    return pipe_->count_within(budget, owner);
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

}  // namespace
}  // namespace byte_pipe_detail

ByteFeed::ByteFeed(std::shared_ptr<byte_pipe_detail::Pipe> pipe) : pipe_(std::move(pipe)) {}

ByteFeed& ByteFeed::operator=(ByteFeed&& other) noexcept {
  if (this != &other) {
    release();
    pipe_ = std::move(other.pipe_);
  }
  return *this;
}

ByteFeed::~ByteFeed() { release(); }

void ByteFeed::release() {
  // Dropping a feed that neither finished nor failed fails the pipe with unfinished_bytes. finish
  // and fail clear pipe_ first, so only one of the three reaches the pipe.
  if (auto pipe = std::exchange(pipe_, nullptr)) pipe->fail(std::string(unfinished_bytes));
}

asio::awaitable<bool> ByteFeed::write(std::vector<std::uint8_t> chunk) {
  // The local copy keeps the Pipe alive across the suspension even if the feed is moved or
  // destroyed meanwhile.
  auto pipe = pipe_;
  if (!pipe) co_return false;
  // A named initiation that takes the chunk by reference: the chunk lives in this frame until
  // the write completes (and g++ 12 destroys captures moved into a co_await's operands twice).
  auto initiation = [&pipe, &chunk](auto handler) {
    // The reader resumes a waiting write from the main thread: the task goes on on its own
    // executor.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    // Done is a std::function, which needs a copyable callable, so the move-only handler sits
    // behind a shared_ptr.
    pipe->write(std::move(chunk), [shared](bool ok) {
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [shared, ok]() mutable { std::move (*shared)(ok); });
    });
  };
  const bool ok = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(initiation, asio::use_awaitable);
  co_return ok;
}

void ByteFeed::finish() {
  if (auto pipe = std::exchange(pipe_, nullptr)) pipe->finish();
}

void ByteFeed::fail(std::string reason) {
  if (auto pipe = std::exchange(pipe_, nullptr)) pipe->fail(std::move(reason));
}

BytePipe make_byte_pipe(std::optional<std::uint64_t> size, std::size_t capacity) {
  auto pipe = std::make_shared<byte_pipe_detail::Pipe>(size, capacity);
  // Feed and source share the one Pipe, so it lives while either end does.
  return BytePipe{ByteFeed(pipe), std::make_shared<byte_pipe_detail::PipeSource>(pipe)};
}

}  // namespace shell
