#include "config/label_normalization.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/text.hpp"

namespace tolmak::config {

std::string normalize_label(std::string_view label) {
  const std::string_view trimmed = text::trim_white_space(label);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  // The root locale: language-independent full mapping, with final sigma.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tolmak::config
