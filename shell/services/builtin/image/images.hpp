#pragma once
// Images of the page services: RGBA pixels held as a resource of the calling document, and the
// one rule for an image given to a command: an image resource (its id, or the page's Image
// object {rid}) or the bytes of an image file, which the platform's image loader reads.

#include "shell/core/page_call.hpp"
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
  Image image;  // owned pixels
};

// RGBA pixels of the size, checked: each side at least one pixel, four bytes a pixel.
std::expected<Image, std::string> rgba_image(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// The platform's image loader, for the call's application.
std::expected<Image, std::string> decode_image(const PageCall& call, std::span<const std::uint8_t> bytes);

// An image argument, by the rule above.
struct ImageArgument {
  std::shared_ptr<const Image> image;
  static std::expected<ImageArgument, std::string> from_argument(const nlohmann::json& value, const PageCall& call);
};

}  // namespace shell
