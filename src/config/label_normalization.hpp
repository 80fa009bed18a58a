// The form in which key labels are compared for uniqueness: surrounding
// Unicode White_Space removed, then the full Unicode lowercase mapping
// (final sigma included).
#pragma once

#include <string>
#include <string_view>

namespace tolmak::config {

std::string normalize_label(std::string_view label);

}  // namespace tolmak::config
