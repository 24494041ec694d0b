#pragma once
// A stream that the page pulls: the one helper behind every resource that hands the page a
// sequence of chunks (a line reader's lines, a response body's bytes, a watcher's changes).
//
// A producer pushes chunks; the page reads them one read at a time, through a command of the
// resource's service that hands its PendingAnswer to read(). What is buffered between them is
// bounded: a chunk counts its bytes (a Bytes chunk its length, a text its length, any other
// JSON value the length of its text, a ByteStream one; at least one), and the buffered chunks
// never count more than the bound, so a fast producer waits for a slow page:
//
//   asio::awaitable<void> produce(std::shared_ptr<Lines> lines) {   // a task
//     while (auto line = co_await next_line()) {
//       Reply chunk = nlohmann::json(std::move(*line));
//       if (!co_await lines->stream.push(std::move(chunk))) co_return;  // cancelled
//     }
//     lines->stream.end();
//   }
//
// (The chunk is a named value: g++ 12 destroys a temporary made inside a co_await expression
// twice.)
//   void read(PageCall&, const ReadArgs& a, PendingAnswer answer) { a.rid->stream.read(std::move(answer)); }
//   struct Lines { PageStream stream; void close() { stream.cancel(); } ... };   // the resource
//
// What a read answers: the next chunk, a Bytes or ByteStream chunk as bytes (an ArrayBuffer in
// the page) and a JSON chunk as the array [chunk]; null once the stream has ended (or was
// cancelled) and every chunk before has been read; the failure text once it failed and every
// chunk before has been read. A read when nothing is buffered waits (its answer is parked) for the next chunk, the end,
// the failure or the cancel. One read may wait at a time: a second is refused with
// "a read of this stream is already waiting".
//
// A chunk larger than the whole bound fails the stream with "a chunk of {n} bytes is larger
// than the stream's bound of {bound} bytes". Thread-safe; answers and resumptions happen
// outside its lock.

#include "shell/core/calls/service.hpp"
#include "shell/core/lifetime/task_runner.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {

class PageStream {
 public:
  static constexpr std::size_t default_bound = std::size_t{1} << 20;

  explicit PageStream(std::size_t bound = default_bound) : bound_(bound) {}
  // Cancels: a producer that waits is resumed with false, a waiting read answers the end.
  ~PageStream();
  PageStream(const PageStream&) = delete;
  PageStream& operator=(const PageStream&) = delete;

  // How much a chunk counts against the bound.
  static std::size_t size_of(const Reply& chunk);

  // Producer, from a task: takes the chunk once the bound leaves room for it, resuming the task
  // then with true; false, dropping the chunk, once the stream has ended, failed or been
  // cancelled (the producer stops). Chunks are taken in the order pushed.
  asio::awaitable<bool> push(Reply chunk);
  // Producer that never waits: takes the chunk and answers true only when there is room now
  // (and no chunk pushed earlier waits); otherwise false, and `chunk` is left as it was.
  bool try_push(Reply&& chunk);
  // Producer: no chunk comes after those pushed; a read answers null after them.
  void end();
  // Producer: the stream failed; a read answers `text` after the chunks pushed before.
  void fail(std::string text);

  // Page: answers the next read (see above).
  void read(PendingAnswer answer);

  // Either side (a resource's close()): the buffered chunks are dropped, a waiting producer is
  // resumed with false and every read from now on answers null.
  void cancel();

  std::size_t bound() const { return bound_; }
  std::size_t buffered() const;
  bool cancelled() const;

 private:
  enum class State { open, ended, failed, cancelled };
  struct Chunk {
    Reply value;
    std::size_t size;
  };
  struct Waiting {
    Chunk chunk;
    std::move_only_function<void(bool)> resume;
  };
  // What to do once the lock is given up.
  struct After {
    std::vector<std::pair<PendingAnswer, CommandResult>> answers;
    std::vector<std::pair<std::move_only_function<void(bool)>, bool>> resumes;
    void run();
  };
  // Takes the chunk when it can go now (to a waiting read or into the buffer): true; false when
  // the stream takes nothing any more; nothing when the chunk must wait for room. Only a chunk
  // taken is moved from. With the lock held.
  std::optional<bool> offer_locked(Chunk& chunk, After& after);
  // Moves waiting chunks into the buffer while they fit. With the lock held.
  void refill_locked(After& after);
  void fail_locked(std::string text, After& after);

  const std::size_t bound_;
  mutable std::mutex mutex_;
  State state_ = State::open;
  std::string error_;
  std::deque<Chunk> chunks_;
  std::size_t buffered_ = 0;
  std::deque<Waiting> waiting_;
  PendingAnswer reader_;  // a read that waits
};

}  // namespace shell
