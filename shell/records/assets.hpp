#pragma once
// The embedded asset table: the application's built-in content (pages, scripts, images) as
// constant data of the program, keyed by asset path, with the content-security hashes of each
// page. The window shell serves local pages from it; it never copies the data.

#include <optional>
#include <span>
#include <string_view>

namespace shell {

struct EmbeddedAsset {
  std::string_view path = {};  // without a leading "/", e.g. "index.html"
  std::string_view bytes = {};
  // Hashes of the page's inline scripts and styles ("'sha256-...'"), for its content security
  // policy; empty for other assets.
  std::span<const std::string_view> csp_hashes = {};
};

class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable() = default;
  // `assets` must be sorted by path and outlive the table (constant data of the program).
  explicit EmbeddedAssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

  // The asset under `path`; a leading "/" is ignored.
  std::optional<EmbeddedAsset> get(std::string_view path) const;
  // Every asset, in path order.
  std::span<const EmbeddedAsset> list() const { return assets_; }
  // The content-security hashes of the page under `path`; empty when there is none.
  std::span<const std::string_view> csp_hashes(std::string_view path) const;
  // Prepares the table for serving; constant data needs nothing.
  void setup() const {}

 private:
  std::span<const EmbeddedAsset> assets_;
};

}  // namespace shell
