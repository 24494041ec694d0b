/*
 * Buffers chunks between a producer and the page under a byte bound, with at most one parked read
 * and a queue of producers waiting for room. Each public call takes the mutex and changes state
 * through the *_locked helpers. It gathers the answers and resumptions it owes in an After, which
 * runs only once the lock is released, so those callbacks may call back into the stream. A chunk
 * reaches a read either straight from a push when a read is parked, or from the buffer. Reads
 * refill the buffer from the waiting queue in push order.
 */
#include "shell/core/calls/stream.hpp"

#include <algorithm>

namespace shell {
namespace {

// Wraps a JSON chunk, parsed or held as raw text, in a one-element array so that a null chunk
// reads as [null] and stays distinct from the bare null that ends the stream; e.g. the text 5
// becomes [5].
CommandResult chunk_answer(Reply value) {
  if (auto* json = std::get_if<nlohmann::json>(&value)) return Reply(nlohmann::json::array({std::move(*json)}));
  if (auto* text = std::get_if<JsonText>(&value)) return Reply(JsonText{"[" + text->text + "]"});
  return value;  // bytes, whole or streamed
}

// The answer for a read after the end or a cancel, shared by every such read.
const CommandResult end_answer = Reply(nlohmann::json(nullptr));

}  // namespace

// E.g. the JSON number 3.25 counts the length of its dump, 4; the string "abc" counts 3, not the 5
// of its quoted form; an empty Bytes counts 1 through the floor below.
std::size_t PageStream::size_of(const Reply& chunk) {
  std::size_t size = 0;
  if (const auto* bytes = std::get_if<Bytes>(&chunk))
    size = bytes->data.size();
  else if (const auto* value = std::get_if<nlohmann::json>(&chunk))
    size = value->is_string() ? value->get_ref<const std::string&>().size() : value->dump().size();
  else if (const auto* text = std::get_if<JsonText>(&chunk))
    size = text->text.size();
  // A streamed chunk counts one: its bytes wait in its own bounded pipe, not here.
  return std::max<std::size_t>(size, 1);
}

// Answers run before resumptions, each once, and never under the lock.
void PageStream::After::run() {
  for (auto& [answer, result] : answers) answer(std::move(result));
  for (auto& [resume, ok] : resumes) resume(ok);
}

PageStream::~PageStream() { cancel(); }

// The state check comes first, so a closed stream refuses before the size check. An oversize chunk
// fails the stream instead of waiting, since it could never fit. A parked read takes the chunk
// even when the buffer is full.
std::optional<bool> PageStream::offer_locked(Chunk& chunk, After& after) {
  if (state_ != State::open) return false;
  if (chunk.size > bound_) {
    fail_locked("a chunk of " + std::to_string(chunk.size) + " bytes is larger than the stream's bound of " +
                    std::to_string(bound_) + " bytes",
                after);
    return false;
  }
  if (reader_) {
    // A read waits, so nothing is buffered: the chunk goes straight to it.
    after.answers.emplace_back(std::move(reader_), chunk_answer(std::move(chunk.value)));
    reader_ = PendingAnswer();
    return true;
  }
  // A non-empty waiting queue sends the chunk behind it so it cannot overtake earlier pushes. With
  // a bound of 10, 8 bytes buffered and a 3-byte chunk, 11 > 10, so it waits.
  if (!waiting_.empty() || buffered_ + chunk.size > bound_) return std::nullopt;
  buffered_ += chunk.size;
  chunks_.push_back(std::move(chunk));
  return true;
}

// Stops at the first waiting chunk that does not fit, even if a later one would, keeping push
// order. It does not check the state, so chunks that waited before an end are still taken.
void PageStream::refill_locked(After& after) {
  while (!waiting_.empty() && buffered_ + waiting_.front().chunk.size <= bound_) {
    auto& next = waiting_.front();
    buffered_ += next.chunk.size;
    chunks_.push_back(std::move(next.chunk));
    after.resumes.emplace_back(std::move(next.resume), true);
    waiting_.pop_front();
  }
}

// A failure after an end, a cancel or an earlier failure is ignored. Buffered chunks stay
// readable; the parked read gets the error now only when nothing is buffered.
void PageStream::fail_locked(std::string text, After& after) {
  if (state_ != State::open) return;
  state_ = State::failed;
  error_ = std::move(text);
  for (auto& w : waiting_) after.resumes.emplace_back(std::move(w.resume), false);
  waiting_.clear();
  if (reader_ && chunks_.empty()) after.answers.emplace_back(std::move(reader_), std::unexpected(error_));
}

// The size is taken before the value moves into the frame-local chunk, which the initiation
// borrows by reference. The initiation runs at once. The chunk is either taken or refused, and the
// coroutine is resumed through After, or it is parked with its handler until a refill, a failure
// or a cancel resumes it.
asio::awaitable<bool> PageStream::push(Reply value) {
  const std::size_t size = size_of(value);
  Chunk chunk{std::move(value), size};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, &chunk](auto handler) {
        std::move_only_function<void(bool)> resume = task_detail::Resumer(std::move(handler));
        After after;
        {
          std::lock_guard lock(mutex_);
          auto now = offer_locked(chunk, after);
          if (now)
            after.resumes.emplace_back(std::move(resume), *now);
          else
            waiting_.push_back({std::move(chunk), std::move(resume)});
        }
        after.run();
      },
      asio::use_awaitable);
}

// Room is decided before anything is moved, so a refused value stays with the caller. A chunk over
// the bound is still offered, without its value, so that offer_locked fails the stream; the call
// then answers false.
bool PageStream::try_push(Reply&& value) {
  Chunk chunk{Reply(), size_of(value)};
  After after;
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    const bool room = reader_ || (waiting_.empty() && buffered_ + chunk.size <= bound_);
    if (state_ == State::open && (room || chunk.size > bound_)) {
      // Moved only where it is taken: a chunk past the bound fails the stream untaken.
      if (chunk.size <= bound_) chunk.value = std::move(value);
      taken = offer_locked(chunk, after).value_or(false);
    }
  }
  after.run();
  return taken;
}

// Only a parked read with nothing buffered or waiting gets null now; otherwise reads first drain
// the buffer and the chunks still waiting.
void PageStream::end() {
  After after;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::open) return;
    state_ = State::ended;
    if (reader_ && chunks_.empty() && waiting_.empty()) after.answers.emplace_back(std::move(reader_), end_answer);
  }
  after.run();
}

void PageStream::fail(std::string text) {
  After after;
  {
    std::lock_guard lock(mutex_);
    fail_locked(std::move(text), after);
  }
  after.run();
}

// The order of the branches sets priority: buffered chunks are answered before a failure or the
// end.
void PageStream::read(PendingAnswer answer) {
  After after;
  {
    std::lock_guard lock(mutex_);
    if (reader_) {
      after.answers.emplace_back(std::move(answer), std::unexpected(std::string("a read of this stream is already waiting")));
    } else if (!chunks_.empty()) {
      Chunk next = std::move(chunks_.front());
      chunks_.pop_front();
      // Taking a chunk frees room, so waiting producers are moved in and resumed.
      buffered_ -= next.size;
      refill_locked(after);
      after.answers.emplace_back(std::move(answer), chunk_answer(std::move(next.value)));
    } else if (state_ == State::failed) {
      after.answers.emplace_back(std::move(answer), std::unexpected(error_));
    } else if (state_ != State::open && waiting_.empty()) {
      after.answers.emplace_back(std::move(answer), end_answer);
    } else {
      reader_ = std::move(answer);
      // Chunks that waited for room while the buffer was full have it now.
      refill_locked(after);
      // With an empty buffer, refill can always take the first waiting chunk, since none is larger
      // than the bound, so the read is answered at once.
      if (!chunks_.empty()) {
        Chunk next = std::move(chunks_.front());
        chunks_.pop_front();
        buffered_ -= next.size;
        after.answers.emplace_back(std::move(reader_), chunk_answer(std::move(next.value)));
        reader_ = PendingAnswer();
      }
    }
  }
  after.run();
}

// Unlike end and fail, this applies in any state and drops the buffer. The parked read gets null
// now, and later reads get null too, since the buffer stays empty and pushes are refused.
void PageStream::cancel() {
  After after;
  {
    std::lock_guard lock(mutex_);
    state_ = State::cancelled;
    chunks_.clear();
    buffered_ = 0;
    for (auto& w : waiting_) after.resumes.emplace_back(std::move(w.resume), false);
    waiting_.clear();
    if (reader_) after.answers.emplace_back(std::move(reader_), end_answer);
    reader_ = PendingAnswer();
  }
  after.run();
}

std::size_t PageStream::buffered() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

bool PageStream::cancelled() const {
  std::lock_guard lock(mutex_);
  return state_ == State::cancelled;
}

}  // namespace shell
