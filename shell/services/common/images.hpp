#pragma once
// Images of the page services: RGBA pixels held as a resource of the calling document, and the
// one rule for an image given to a command: an image resource (its id, or the page's Image
// object {rid}) or the bytes of an image file, which the platform's image loader reads.

#include "shell/core/calls/page_call.hpp"
#include "shell/records/image.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct ImageResource {
  static constexpr std::string_view resource_kind = "image";
  // The page-side class whose objects stand for it.
  static constexpr std::string_view page_classes[] = {"Image"};
  Image image;  // owned pixels
};

// RGBA pixels of the size, checked: each side at least one pixel and within the image bounds
// (shell/records/image.hpp), four bytes a pixel.
std::expected<Image, std::string> rgba_image(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// The platform's image loader, for the call's application, within the image bounds. Takes time:
// never on the main thread.
std::expected<Image, std::string> decode_image(const PageCall& call, std::span<const std::uint8_t> bytes);

// The image as it is when neither side is longer than `max_side`, else scaled down to fit (its
// proportions kept, each new pixel the mean of the pixels it covers, weighted by their alpha).
Image scaled_to_fit(const Image& image, std::uint32_t max_side);

// The longest side of an icon (of a window, a menu item, a tray icon): a larger image is scaled
// down to fit. Icons are drawn small, on the main thread, and X11 takes no window icon of
// 512x512 pixels or more: it shows a generic one instead, without a word.
inline constexpr std::uint32_t max_icon_side = 256;

// An image argument, by the rule above, as an icon: at most max_icon_side a side. Decoding an
// image file's bytes, or scaling a large image, takes time: a command's arguments that hold an
// image are read off the main thread.
struct ImageArgument {
  std::shared_ptr<const Image> image;
  static std::expected<ImageArgument, std::string> from_argument(const nlohmann::json& value, const PageCall& call);
  static bool costly_to_read(const nlohmann::json& value) { return !value.is_null(); }
};

}  // namespace shell
