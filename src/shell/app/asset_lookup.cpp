/*
 * Resolves a request path to its embedded asset by a linear scan, and marks .html assets as pages.
 */
#include "shell/app/asset_lookup.hpp"

namespace tolmak::shell {

const EmbeddedAsset* find_embedded_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const EmbeddedAsset& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

bool is_page(const EmbeddedAsset& asset) { return asset.path.ends_with(".html"); }

}  // namespace tolmak::shell
