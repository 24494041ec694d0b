/*
 * Finds embedded assets by binary search over a span sorted by path; csp_hashes is built on get.
 */
#include "shell/records/assets.hpp"

#include <algorithm>

namespace shell {

std::optional<EmbeddedAsset> EmbeddedAssetTable::get(std::string_view path) const {
  // "/index.html" and "index.html" find the same asset.
  if (path.starts_with('/')) path.remove_prefix(1);
  // lower_bound compares only the path field, so the span must be sorted by path.
  auto it = std::ranges::lower_bound(assets_, path, {}, &EmbeddedAsset::path);
  if (it == assets_.end() || it->path != path) return std::nullopt;
  return *it;
}

std::span<const std::string_view> EmbeddedAssetTable::csp_hashes(std::string_view path) const {
  auto asset = get(path);
  return asset ? asset->csp_hashes : std::span<const std::string_view>{};
}

}  // namespace shell
