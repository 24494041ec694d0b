#pragma once
// Bytes that a task produces for the bulk channel while the web engine reads them
// (shell/core/bytes/bulk.hpp), through a bounded pipe: at most `capacity` bytes wait unread, and a
// write beyond that suspends the task (never a thread) until the engine has read them. So a
// fast producer waits for the engine, and the engine, which reads on the main thread, never
// waits for the producer.
//
//   auto pipe = shell::make_byte_pipe(size);
//   start_detached_task(produce(std::move(pipe.feed)));      // co_await feed.write(chunk) ...
//   return shell::ByteStream{pipe.source};                     // the call's answer

#include "shell/core/bytes/bulk.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

namespace byte_pipe_detail {
class Pipe;
}

// The producing end.
class ByteFeed {
 public:
  ByteFeed() = default;
  explicit ByteFeed(std::shared_ptr<byte_pipe_detail::Pipe> pipe);
  ByteFeed(ByteFeed&&) noexcept = default;
  ByteFeed& operator=(ByteFeed&& other) noexcept;
  ~ByteFeed();

  // Hands over the next bytes; waits while the pipe is full. False once the reader has gone
  // (the page went, or gave up the transfer), or the bytes went beyond the size announced:
  // stop producing then.
  asio::awaitable<bool> write(std::vector<std::uint8_t> chunk);
  // The bytes are complete. Fewer than the size announced fail instead.
  void finish();
  // The bytes cannot be completed: the page's call rejects with `reason`.
  void fail(std::string reason);

 private:
  void release();
  std::shared_ptr<byte_pipe_detail::Pipe> pipe_;
};

struct BytePipe {
  ByteFeed feed;
  std::shared_ptr<ByteSource> source;
};

// What a feed dropped before it finished or failed fails with.
inline constexpr std::string_view unfinished_bytes = "the bytes ended before they were complete";

// `size`: how many bytes the feed will give, when known (the page learns the length first).
BytePipe make_byte_pipe(std::optional<std::uint64_t> size = std::nullopt, std::size_t capacity = std::size_t{1} << 20);

}  // namespace shell
