// The GGUF reader on arbitrary bytes: it must end with a summary or an
// error, within its limits, without crashing or leaking.
#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "provisioning/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/tolmak-fuzz-gguf-" + std::to_string(::getpid()) + ".gguf";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  auto summary = tolmak::provisioning::read_gguf_summary(path);
  if (!summary) (void)tolmak::provisioning::gguf_error_text(summary.error());
  return 0;
}
