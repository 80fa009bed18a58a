// The web interface's files, compiled into the program at build time.
// The table and every byte it points to are static data: valid for the whole
// life of the process, never freed, safe to read from any thread.
#pragma once

#include <span>
#include <string_view>

namespace tolmak::shell {

struct EmbeddedAsset {
  std::string_view path;          // request path, e.g. "/index.html"
  std::string_view content_type;  // value of the Content-Type header
  std::span<const unsigned char> bytes;
};

// Every embedded file, sorted by path. Defined by the generated source that
// ui/scripts/embed_assets.py writes from the interface's build output.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace tolmak::shell
