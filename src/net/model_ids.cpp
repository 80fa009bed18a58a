/*
 * Reduces a JSON model-list answer to ids made of safe ASCII characters. Ids keep their array
 * order, and the result stops at max_count.
 */
#include "net/model_ids.hpp"

namespace tolmak::net {

bool is_accepted_model_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> collect_model_ids(const json::Value& answer, std::size_t max_count) {
  std::vector<std::string> ids;
  const json::Value* data = json::find(answer, "data");
  if (data == nullptr || !data->is_array()) return ids;
  for (const json::Value& element : *data) {
    // Checked before each element, so max_count 0 gives an empty list. Rejected ids never count
    // toward the limit.
    if (ids.size() >= max_count) break;
    const json::Value* id = json::find(element, "id");
    if (id == nullptr) continue;
    auto text = json::string_of(*id);
    if (text && is_accepted_model_id(*text)) ids.emplace_back(*text);
  }
  return ids;
}

}  // namespace tolmak::net
