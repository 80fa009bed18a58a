// Differential fuzzing of the JSON reader and compact writer: every input must
// get the same outcome (error kind, or value with the same kinds, bits and
// member order) as nlohmann's own parser, and the compact writer must match
// nlohmann's dump byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "json_differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string mismatch = tolmak::json::differential::compare_all(text);
  if (!mismatch.empty()) {
    std::fprintf(stderr, "json mismatch: %s\n", mismatch.c_str());
    __builtin_trap();
  }
  return 0;
}
