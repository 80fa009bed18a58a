// Reads model ids out of an OpenAI-style model list answer
// ({"data": [{"id": ...}, ...]}). Never fails: anything unexpected is skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tolmak::net {

inline constexpr std::size_t kMaxModelIds = 16;

// 1 to 128 bytes, each an ASCII letter, digit, '.', '_' or '-'.
bool is_accepted_model_id(std::string_view id);

// In array order, copies of the accepted `id` of each object element of the
// answer's `data` array, stopping after `max_count`; elements without one are
// skipped and do not count. An answer without a `data` array gives nothing.
std::vector<std::string> collect_model_ids(const json::Value& answer, std::size_t max_count = kMaxModelIds);

}  // namespace tolmak::net
