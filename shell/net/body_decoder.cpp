#include "shell/net/body_decoder.hpp"
#include "shell/base/try.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <new>

namespace shell {

namespace {

enum class Coding { gzip, deflate, br };

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view name_of(Coding c) {
  switch (c) {
    case Coding::gzip: return "gzip";
    case Coding::deflate: return "deflate";
    case Coding::br: return "br";
  }
  return "";
}

// What an inner coding is handed of the coding around it at once.
constexpr std::size_t inner_piece = 64 * 1024;

}  // namespace

struct BodyDecoder::Layer {
  Coding coding;
  z_stream z{};
  bool z_ready = false;
  BrotliDecoderState* br = nullptr;
  // The coded bytes not yet decoded, from `pos` on.
  std::vector<std::uint8_t> in;
  std::size_t pos = 0;
  std::deque<std::vector<std::uint8_t>> queued;  // the outermost layer's, as fed
  bool seen_input = false;
  bool ended = false;

  explicit Layer(Coding c) : coding(c) {}
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  ~Layer() {
    if (z_ready) inflateEnd(&z);
    if (br) BrotliDecoderDestroyInstance(br);
  }

  std::string corrupt(std::string_view why) const {
    return "the body's " + std::string(name_of(coding)) + " coding is corrupt: " + std::string(why);
  }

  // Starts the decoder once its first bytes are there: a deflate body is a zlib stream, or a
  // raw deflate one where its first two bytes are no zlib header (as servers send either).
  std::expected<void, std::string> start() {
    if (coding == Coding::br) {
      br = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      if (!br) return std::unexpected(std::string("out of memory for the body's br decoder"));
      return {};
    }
    int bits = 16 + MAX_WBITS;
    if (coding == Coding::deflate) {
      const unsigned b0 = in[pos], b1 = in[pos + 1];
      const bool zlib_header = (b0 & 0x0f) == Z_DEFLATED && ((b0 << 8) | b1) % 31 == 0;
      bits = zlib_header ? MAX_WBITS : -MAX_WBITS;
    }
    if (inflateInit2(&z, bits) != Z_OK) return std::unexpected(std::string("out of memory for the body's decoder"));
    z_ready = true;
    return {};
  }

  // Decodes from `in` into `out`: how many bytes came out.
  std::expected<std::size_t, std::string> step(std::uint8_t* out, std::size_t cap) {
    const std::size_t minimum = coding == Coding::deflate ? 2 : 1;
    if (!z_ready && !br) {
      if (in.size() - pos < minimum) return 0;
      if (auto started = start(); !started) return std::unexpected(started.error());
    }
    if (br) {
      std::size_t avail_in = in.size() - pos, avail_out = cap;
      const std::uint8_t* next_in = in.data() + pos;
      std::uint8_t* next_out = out;
      const auto r = BrotliDecoderDecompressStream(br, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      pos = in.size() - avail_in;
      if (r == BROTLI_DECODER_RESULT_ERROR) return std::unexpected(corrupt(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(br))));
      if (r == BROTLI_DECODER_RESULT_SUCCESS) ended = true;
      return cap - avail_out;
    }
    const std::size_t take = std::min<std::size_t>(in.size() - pos, UINT_MAX);
    z.next_in = in.data() + pos;
    z.avail_in = static_cast<uInt>(take);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(cap, UINT_MAX));
    const uInt out_before = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    pos += take - z.avail_in;
    const std::size_t produced = out_before - z.avail_out;
    if (rc == Z_STREAM_END) ended = true;
    else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return std::unexpected(corrupt(z.msg ? z.msg : "invalid data"));
    else if (rc == Z_MEM_ERROR) return std::unexpected(std::string("out of memory while decoding the body"));
    return produced;
  }
};

BodyDecoder::BodyDecoder(std::vector<std::unique_ptr<Layer>> layers) : layers_(std::move(layers)) {}
BodyDecoder::BodyDecoder(BodyDecoder&&) noexcept = default;
BodyDecoder& BodyDecoder::operator=(BodyDecoder&&) noexcept = default;
BodyDecoder::~BodyDecoder() = default;

std::expected<std::optional<BodyDecoder>, std::string> BodyDecoder::for_codings(const std::vector<std::string>& values) {
  std::vector<Coding> applied;
  for (const auto& value : values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string name = lower(trim(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (name.empty() || name == "identity") continue;
      if (name == "gzip" || name == "x-gzip") applied.push_back(Coding::gzip);
      else if (name == "deflate") applied.push_back(Coding::deflate);
      else if (name == "br") applied.push_back(Coding::br);
      else return std::optional<BodyDecoder>();
      // Checked as they are read: a header of a million codings is not made into a list.
      if (applied.size() > max_content_codings)
        return std::unexpected("the response names more than " + std::to_string(max_content_codings) +
                               " content codings");
    }
  }
  if (applied.empty()) return std::optional<BodyDecoder>();
  std::vector<std::unique_ptr<Layer>> layers;
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) layers.push_back(std::make_unique<Layer>(*it));
  return std::optional<BodyDecoder>(BodyDecoder(std::move(layers)));
}

void BodyDecoder::feed(std::vector<std::uint8_t> coded) {
  if (!coded.empty()) layers_.front()->queued.push_back(std::move(coded));
}

void BodyDecoder::finish() { finished_ = true; }

std::expected<std::vector<std::uint8_t>, std::string> BodyDecoder::next(std::size_t max) {
  max = std::max<std::size_t>(max, 1);
  std::vector<std::uint8_t> out(max);
  std::size_t produced = 0;
  // Layer k decodes what layer k-1 gives it; each is asked only for as much as fits, so no
  // layer holds more than one inner piece besides its decoder's own state.
  auto pump = [this](auto& self, std::size_t k, std::uint8_t* dst, std::size_t cap) -> std::expected<std::size_t, std::string> {
    Layer& layer = *layers_[k];
    // More coded bytes for the layer, joined to what it has not decoded yet: false when none
    // are there now.
    auto more = [&]() -> std::expected<bool, std::string> {
      std::vector<std::uint8_t> next;
      if (k == 0) {
        if (layer.queued.empty()) return false;
        next = std::move(layer.queued.front());
        layer.queued.pop_front();
      } else {
        next.resize(inner_piece);
        auto got = SHELL_TRY(self(self, k - 1, next.data(), next.size()));
        if (got == 0) return false;
        next.resize(got);
      }
      layer.in.erase(layer.in.begin(), layer.in.begin() + static_cast<std::ptrdiff_t>(layer.pos));
      layer.pos = 0;
      if (layer.in.empty()) layer.in = std::move(next);
      else layer.in.insert(layer.in.end(), next.begin(), next.end());
      layer.seen_input = true;
      return true;
    };
    for (;;) {
      if (layer.ended) {
        // Bytes after the end of the coded stream are not part of the body.
        layer.in.clear();
        layer.pos = 0;
        auto got = SHELL_TRY(more());
        if (!got) return 0;
        continue;
      }
      const std::size_t before = layer.pos;
      // Also with no bytes left: the decoder may hold output that did not fit before.
      auto n = layer.step(dst, cap);
      if (!n) return n;
      if (*n > 0) return n;
      if (layer.ended || layer.pos != before) continue;
      // Neither output nor progress: it needs more bytes than it has.
      auto got = SHELL_TRY(more());
      if (got) continue;
      // Nothing more now; after finish(), nothing more ever.
      if (finished_ && layer.seen_input) return std::unexpected(layer.corrupt("it ends before its end"));
      return 0;
    }
  };
  try {
    while (produced < max) {
      auto n = SHELL_TRY(pump(pump, layers_.size() - 1, out.data() + produced, max - produced));
      if (n == 0) break;
      produced += n;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory while decoding the body"));
  }
  out.resize(produced);
  return out;
}

}  // namespace shell
