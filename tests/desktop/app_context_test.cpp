/*
 * Checks the context compiled into the shell, the version parser and the embedded-asset lookup.
 * generate_context returns a value-or-error whose identity, build URL, single main window, content
 * security policy and default tray icon must match fixed values. find_embedded_asset is exercised
 * first on a small hand-made table and then on the table the build embedded, which must hold the
 * page, give correct content types and be sorted by path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "shell/app/application_context.hpp"
#include "shell/app/asset_lookup.hpp"

namespace tolmak::shell {
namespace {

TEST(ApplicationContext, HoldsTheCompiledInIdentityWindowAndPolicy) {
  auto context = generate_context();
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->identity.product_name, "朔禾本地模型中台");
  EXPECT_EQ(context->identity.version, (SemanticVersion{0, 1, 52}));
  EXPECT_EQ(context->identity.identifier, "com.local.tolmak.gateway");
  EXPECT_EQ(context->identity.main_binary_name, "shuohe-local-model-hub");
  EXPECT_EQ(context->identity.package_name, "tolmak-local-gateway");
  EXPECT_EQ(context->build.dev_url, "http://127.0.0.1:1420/");

  // Exactly one window is expected, so front() is the main window and no other window is
  // configured.
  ASSERT_EQ(context->windows.size(), 1u);
  const WindowConfig& window = context->windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "朔禾本地模型中台");
  EXPECT_EQ(window.width, 640);
  EXPECT_EQ(window.height, 700);
  EXPECT_EQ(window.min_width, 480);
  EXPECT_EQ(window.min_height, 560);

  // Byte for byte, in one piece, as pages must carry it.
  EXPECT_EQ(context->content_security_policy,
            "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:18081 http://127.0.0.1:18082 ws://127.0.0.1:1420; frame-src 'none'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
}

TEST(ApplicationContext, DefaultIconIsA32By32RgbaImageWithVisiblePixels) {
  auto context = generate_context();
  ASSERT_TRUE(context.has_value());
  const DefaultIcon& icon = context->default_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 × 32 pixels × 4 bytes (R, G, B, A) = 4096 bytes; any other length means the pixel buffer
  // does not match the stated size.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  std::size_t opaque = 0;
  // Starting at index 3 and stepping by 4 reads only the alpha byte of each of the 1024 pixels;
  // only fully opaque pixels (alpha 255) are counted.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) opaque += icon.rgba[i] == 255 ? 1 : 0;
  // More than 512 of 1024 pixels must be opaque, so over half the icon is visible.
  EXPECT_GT(opaque, 512u) << "the tray would show an empty square";
}

TEST(SemanticVersion, ParsesOnlyThreePlainNumbers) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Leading zeros, signs, whitespace, suffixes, empty parts, too few or too many parts and an
  // 11-digit component are all refused.
  const Case cases[] = {
      {"0.1.52", true}, {"10.0.0", true}, {"1.2", false},    {"1.2.3.4", false}, {"01.2.3", false},
      {"1.2.x", false}, {"", false},      {"1..3", false},   {"1.2.3-rc", false}, {"-1.2.3", false},
      {" 1.2.3", false}, {"99999999999.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.ok) << c.text;
  // Multi-digit parts must land in the matching major, minor and patch fields, in that order.
  EXPECT_EQ(*parse_semantic_version("3.20.7"), (SemanticVersion{3, 20, 7}));
}

// Byte arrays with no terminating NUL, so the lookup cannot depend on asset bytes ending in zero.
constexpr unsigned char kPage[] = {'<', 'p', '>'};
constexpr unsigned char kScript[] = {'1'};

TEST(AssetLookup, MatchesPathsExactly) {
  const EmbeddedAsset table[] = {
      {"/assets/app.js", "text/javascript; charset=utf-8", kScript},
      {"/index.html", "text/html; charset=utf-8", kPage},
  };
  struct Case {
    std::string_view path;
    const EmbeddedAsset* expected;
  };
  // Only "/" maps to another entry (the index page). Matching is case-sensitive and does no
  // normalising: trailing slash or space, doubled slash, "..", a missing leading slash and an
  // empty path all miss.
  const Case cases[] = {
      {"/index.html", &table[1]}, {"/", &table[1]},           {"/assets/app.js", &table[0]},
      {"/Index.html", nullptr},   {"/index.html/", nullptr},  {"index.html", nullptr},
      {"/assets/", nullptr},      {"/assets/app.js ", nullptr}, {"//index.html", nullptr},
      {"/../index.html", nullptr}, {"", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(find_embedded_asset(table, c.path), c.expected) << c.path;
  // is_page is true for the HTML entry and false for the script entry.
  EXPECT_TRUE(is_page(table[1]));
  EXPECT_FALSE(is_page(table[0]));
}

// The table the build embedded: the page, its content types, and that every
// file the page names is in the table (a broken embedding shows a blank window).
TEST(EmbeddedInterface, ServesThePageAndEverythingItReferences) {
  auto assets = embedded_assets();
  const EmbeddedAsset* page = find_embedded_asset(assets, "/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(is_page(*page));
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");

  for (const EmbeddedAsset& asset : assets) {
    const std::string_view path = asset.path;
    if (path.ends_with(".js") || path.ends_with(".mjs")) {
      EXPECT_TRUE(asset.content_type.starts_with("text/javascript")) << path;
    } else if (path.ends_with(".css")) {
      EXPECT_TRUE(asset.content_type.starts_with("text/css")) << path;
    }
    // is_page must be true exactly for paths ending in ".html", for every embedded entry.
    EXPECT_EQ(is_page(asset), path.ends_with(".html")) << path;
  }
  // The embedded table must be in ascending path order; is_sorted also accepts equal neighbours.
  EXPECT_TRUE(std::is_sorted(assets.begin(), assets.end(),
                             [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; }));

  const std::string html(reinterpret_cast<const char*>(page->bytes.data()), page->bytes.size());
  // Captures only quoted src or href values that start with "/". Relative or external references
  // are not checked against the table.
  const std::regex reference(R"re((?:src|href)="(/[^"]+)")re");
  int references = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference); it != std::sregex_iterator(); ++it) {
    ++references;
    EXPECT_NE(find_embedded_asset(assets, (*it)[1].str()), nullptr) << (*it)[1].str();
  }
  EXPECT_GE(references, 2) << "the page names its script bundle and stylesheet";
}

}  // namespace
}  // namespace tolmak::shell
