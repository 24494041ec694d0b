#include "shell/net/body_decoder.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// `data` deflated with `bits` (16 + 15: gzip, 15: zlib, -15: raw deflate).
Bytes deflated(const Bytes& data, int bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytes::value_type*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes brotli(const Bytes& data) {
  Bytes out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    data.data(), &size, out.data()));
  out.resize(size);
  return out;
}

struct Decoded {
  Bytes body;
  std::size_t largest_piece = 0;
  std::optional<std::string> error;
};

// Feeds `coded` in pieces of `feed_size` and takes pieces of at most `max` after each.
Decoded decode(shell::BodyDecoder& d, const Bytes& coded, std::size_t feed_size, std::size_t max) {
  Decoded out;
  auto drain = [&] {
    for (;;) {
      auto piece = d.next(max);
      if (!piece) {
        out.error = piece.error();
        return false;
      }
      if (piece->empty()) return true;
      out.largest_piece = std::max(out.largest_piece, piece->size());
      out.body.insert(out.body.end(), piece->begin(), piece->end());
    }
  };
  for (std::size_t at = 0; at < coded.size(); at += feed_size) {
    d.feed(Bytes(coded.begin() + at, coded.begin() + std::min(coded.size(), at + feed_size)));
    if (!drain()) return out;
  }
  d.finish();
  drain();
  return out;
}

shell::BodyDecoder decoder_for(std::vector<std::string> values) {
  auto d = shell::BodyDecoder::for_codings(values);
  EXPECT_TRUE(d && *d) << (d ? "no decoder" : d.error());
  return std::move(**d);
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + i / 1000) % 251);
  return b;
}

TEST(BodyDecoder, UndoesEachCodingAndLayersInAnyPieceSizes) {
  const Bytes text = pattern(300000);
  struct Case {
    std::vector<std::string> header;
    Bytes coded;
  };
  const Case cases[] = {
      {{"gzip"}, deflated(text, 16 + 15)},
      {{"x-gzip"}, deflated(text, 16 + 15)},
      {{"deflate"}, deflated(text, 15)},
      {{"Deflate"}, deflated(text, -15)},  // raw, as some servers send it
      {{"br"}, brotli(text)},
      {{"identity, gzip"}, deflated(text, 16 + 15)},
      // Applied in the order named: undone in the other.
      {{"gzip, br"}, brotli(deflated(text, 16 + 15))},
      {{"br", "deflate"}, deflated(brotli(text), 15)},
  };
  for (const auto& c : cases) {
    for (std::size_t feed : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
      SCOPED_TRACE(c.header.front() + " fed in pieces of " + std::to_string(feed));
      auto d = decoder_for(c.header);
      auto out = decode(d, c.coded, feed, 4096);
      ASSERT_FALSE(out.error) << *out.error;
      EXPECT_TRUE(out.body == text);
      EXPECT_LE(out.largest_piece, 4096u);
    }
  }
}

TEST(BodyDecoder, ABombComesOutOnePieceAtATime) {
  // 64 MiB of zeros in about 64 KiB: no piece is larger than asked, and the decoder never needs
  // the whole of it at once.
  const Bytes coded = deflated(Bytes(64u << 20, 0), 16 + 15);
  ASSERT_LT(coded.size(), 100u * 1024);
  auto d = decoder_for({"gzip"});
  d.feed(coded);
  d.finish();
  std::size_t total = 0;
  for (;;) {
    auto piece = d.next(1u << 20);
    ASSERT_TRUE(piece) << piece.error();
    if (piece->empty()) break;
    ASSERT_LE(piece->size(), 1u << 20);
    ASSERT_TRUE(std::all_of(piece->begin(), piece->end(), [](auto b) { return b == 0; }));
    total += piece->size();
  }
  EXPECT_EQ(total, 64u << 20);
}

TEST(BodyDecoder, WhatIsNotDecodedAndWhatIsRefused) {
  // No coding, or one that is not known: the body passes as it came.
  for (const std::vector<std::string>& none : {std::vector<std::string>{}, {"identity"}, {""}, {"gzip, zstd"}, {"compress"}}) {
    auto d = shell::BodyDecoder::for_codings(none);
    ASSERT_TRUE(d);
    EXPECT_FALSE(*d) << (none.empty() ? "" : none.front());
  }
  // Codings one over the other up to the bound; one more is refused.
  EXPECT_TRUE(shell::BodyDecoder::for_codings({"gzip, gzip, gzip, gzip"}));
  EXPECT_EQ(shell::BodyDecoder::for_codings({"gzip, gzip", "gzip, gzip, gzip"}).error(),
            "the response names more than 4 content codings");
  EXPECT_EQ(shell::BodyDecoder::for_codings({std::string(2'000'000, ',') + "gzip,gzip,gzip,gzip,gzip"}).error(),
            "the response names more than 4 content codings");
}

TEST(BodyDecoder, CorruptAndCutShortBodiesFail) {
  const Bytes gz = deflated(pattern(50000), 16 + 15);
  struct Case {
    std::string coding;
    Bytes coded;
    std::string error;
  };
  const Case cases[] = {
      {"gzip", bytes_of("this is not gzip at all"), "the body's gzip coding is corrupt: incorrect header check"},
      {"gzip", Bytes(gz.begin(), gz.begin() + static_cast<std::ptrdiff_t>(gz.size() / 2)),
       "the body's gzip coding is corrupt: it ends before its end"},
      {"br", bytes_of("\xff\xff\xff\xff not brotli"), "the body's br coding is corrupt: "},
      {"deflate", bytes_of("x"), "the body's deflate coding is corrupt: it ends before its end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding + " " + c.error);
    auto d = decoder_for({c.coding});
    auto out = decode(d, c.coded, 1000, 4096);
    ASSERT_TRUE(out.error) << "a corrupt body was taken as whole";
    EXPECT_TRUE(out.error->starts_with(c.error)) << *out.error;
  }
  // An empty body with a coding is an empty body.
  auto empty = decoder_for({"gzip"});
  auto out = decode(empty, {}, 1, 10);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.body.empty());
  // Bytes after the end of the coded stream are not part of the body.
  Bytes trailing = gz;
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
  auto with_trailing = decoder_for({"gzip"});
  out = decode(with_trailing, trailing, 4096, 1 << 20);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.body == pattern(50000));
}

}  // namespace
