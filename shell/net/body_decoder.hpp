#pragma once
// Undoes a response body's content codings (gzip, deflate, br) a piece at a time.
//
// The coded bytes go in as they arrive (feed); the decoded ones come out in pieces of at most
// the size asked for (next), so that what a body decodes to costs memory only as far as its
// reader takes it: a small body that inflates to gigabytes costs one piece at a time. Not
// thread-safe: one reader at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Codings undone one over the other; a response that names more is refused.
inline constexpr std::size_t max_content_codings = 4;

class BodyDecoder {
 public:
  // The decoder for the Content-Encoding values of a response (each a list of codings, in the
  // order applied); nothing when there is no coding to undo, or a coding that is not known, as
  // a browser passes such a body on as it came. A refusal past max_content_codings.
  static std::expected<std::optional<BodyDecoder>, std::string> for_codings(const std::vector<std::string>& values);

  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;
  ~BodyDecoder();

  // The next coded bytes, in order.
  void feed(std::vector<std::uint8_t> coded);
  // No more coded bytes come: a coded stream that did not end is then corrupt.
  void finish();
  // At most `max` (at least 1) decoded bytes; an empty piece when all that was fed is decoded
  // (and, after finish(), at the end); or why the coded bytes are corrupt.
  std::expected<std::vector<std::uint8_t>, std::string> next(std::size_t max);

 private:
  struct Layer;
  explicit BodyDecoder(std::vector<std::unique_ptr<Layer>> layers);
  std::vector<std::unique_ptr<Layer>> layers_;  // the last coding applied first
  bool finished_ = false;
};

}  // namespace shell
