/*
 * Builds the compiled-in application context: the version text is parsed and the development URL
 * checked first, either failing stops with a message; then identity, build settings, one main
 * window, the content security policy, the default icon and the embedded assets are filled in.
 */
#include "shell/app/application_context.hpp"

#include <charconv>

namespace tolmak::shell {
namespace {

constexpr std::string_view kVersionText = "0.1.52";
constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";

constexpr unsigned char kDefaultIconPixels[] = {
#include "shell/app/default_icon_pixels.inc"
};
// 32 by 32 pixels at four bytes each is 4096 bytes; an included table of any other size fails the
// build.
static_assert(sizeof kDefaultIconPixels == 32 * 32 * 4);

std::expected<unsigned, std::string> parse_component(std::string_view part, std::string_view text) {
  unsigned value = 0;
  // A single zero is allowed, but a part such as 07 is refused.
  const bool leading_zero = part.size() > 1 && part.front() == '0';
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars must consume the whole part, so 3a or an empty part fails as well.
  if (part.empty() || leading_zero || error != std::errc() || end != part.data() + part.size()) {
    return std::unexpected("invalid version text `" + std::string(text) + "`");
  }
  return value;
}

// An absolute http(s) URL with a host: enough to catch a mistyped constant.
bool valid_dev_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme)) {
      const std::string_view rest = url.substr(scheme.size());
      // The text after the scheme must start with a host, not a slash, and hold no whitespace; a
      // string matching neither scheme is refused.
      return !rest.empty() && rest.front() != '/' && rest.find_first_of(" \t\r\n") == std::string_view::npos;
    }
  }
  return false;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  std::string_view rest = text;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? rest.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::unexpected("invalid version text `" + std::string(text) + "`");
    auto value = parse_component(rest.substr(0, dot), text);
    if (!value) return std::unexpected(value.error());
    *parts[i] = *value;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return version;
}

std::span<const unsigned char> default_icon_rgba() { return kDefaultIconPixels; }

std::expected<ApplicationContext, std::string> generate_context() {
  auto version = parse_semantic_version(kVersionText);
  if (!version) return std::unexpected(version.error());
  if (!valid_dev_url(kDevUrl)) return std::unexpected("invalid development URL `" + std::string(kDevUrl) + "`");

  ApplicationContext context;
  context.identity = ApplicationIdentity{
      .product_name = kProductName,
      .version = *version,
      .identifier = "com.local.tolmak.gateway",
      .main_binary_name = "shuohe-local-model-hub",
      .package_name = "tolmak-local-gateway",
      .description = "Windows local llama.cpp installer, lifecycle manager, and compatibility gateway",
  };
  context.build = BuildSettings{.dev_url = kDevUrl, .frontend_dist = "../dist"};
  context.windows.push_back(WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = kProductName,
      .width = 640,
      .height = 700,
      .min_width = 480,
      .min_height = 560,
  });
  context.content_security_policy = kContentSecurityPolicy;
  context.default_icon = DefaultIcon{.width = 32, .height = 32, .rgba = default_icon_rgba()};
  context.assets = embedded_assets();
  return context;
}

}  // namespace tolmak::shell
