// The application context compiled into the program: identity, the window
// declaration, the content security policy, the default icon and the embedded
// web interface. Built once at start-up by generate_context; everything it
// points to is static data that lives for the whole process.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/embedded_assets.hpp"

namespace tolmak::shell {

inline constexpr std::string_view kProductName = "朔禾本地模型中台";

// Sent with every page, byte for byte.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:18081 "
    "http://127.0.0.1:18082 ws://127.0.0.1:1420; frame-src 'none'; img-src 'self' asset: data:; "
    "style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// The page's own origin: <scheme>://<host>.
inline constexpr std::string_view kAssetScheme = "app";
inline constexpr std::string_view kAssetHost = "localhost";

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct ApplicationIdentity {
  std::string_view product_name;
  SemanticVersion version;
  std::string_view identifier;
  std::string_view main_binary_name;
  std::string_view package_name;
  std::string_view description;
};

struct BuildSettings {
  std::string_view dev_url;        // the interface's development server
  std::string_view frontend_dist;  // where the built interface came from, relative to the shell
};

struct WindowConfig {
  std::string_view label;
  std::string_view url;  // a path of the embedded interface
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct DefaultIcon {
  int width = 0;
  int height = 0;
  std::span<const unsigned char> rgba;  // 8 bits per channel
};

struct ApplicationContext {
  ApplicationIdentity identity;
  BuildSettings build;
  std::vector<WindowConfig> windows;
  std::string_view content_security_policy;
  DefaultIcon default_icon;
  std::span<const EmbeddedAsset> assets;
};

// Copies the compiled-in values; fails only on a programming error (a version
// text or development URL that does not parse).
std::expected<ApplicationContext, std::string> generate_context();

// "MAJOR.MINOR.PATCH" with decimal numbers, no leading zeros, nothing else.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// The 32x32 RGBA pixels of the default window icon (4096 bytes, static).
std::span<const unsigned char> default_icon_rgba();

}  // namespace tolmak::shell
