// Serving the embedded interface: which file answers a request path and
// whether it is a page (pages carry the content security policy).
#pragma once

#include <span>
#include <string_view>

#include "shell/embedded_assets.hpp"

namespace tolmak::shell {

// Exact, byte-for-byte match of the path against the table; "/" stands for
// "/index.html". Null when nothing matches (answered 404).
const EmbeddedAsset* find_embedded_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// Pages are the .html files.
bool is_page(const EmbeddedAsset& asset);

}  // namespace tolmak::shell
