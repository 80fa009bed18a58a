// Launch requests for the supervision tests: the product's own settings with
// a runtime that confirms every option.
#pragma once

#include <cstdint>
#include <filesystem>

#include "supervision/launch_plan.hpp"

namespace tolmak::supervision::testing {

inline provisioning::RuntimeCapabilities all_capabilities() {
  provisioning::RuntimeCapabilities c;
  // Sets each support flag listed here to true, so plan_launch finds every option it needs
  // confirmed.
  for (bool* flag : {&c.supports_host, &c.supports_port, &c.supports_alias, &c.supports_context, &c.supports_fit,
                     &c.supports_fit_context, &c.supports_parallel, &c.supports_gpu_layers, &c.supports_jinja,
                     &c.supports_flash_attention, &c.supports_no_webui, &c.supports_metrics, &c.supports_cache_type_k,
                     &c.supports_cache_type_v}) {
    *flag = true;
  }
  return c;
}

// The product's launch settings with all capabilities confirmed. Only the executable, the model
// and the port vary, and the port defaults to 18081.
inline LaunchRequest product_request(std::filesystem::path executable, std::filesystem::path model,
                                     std::uint16_t port = 18081) {
  LaunchRequest r;
  r.executable = std::move(executable);
  r.model = std::move(model);
  r.host = "127.0.0.1";
  r.alias = "tolmak3.8-27b";
  r.context_size = 0;
  r.fit_minimum_context_size = 8192;
  r.gpu_layers = 999;
  r.port = port;
  r.parallel_slots = 2;
  // The chained assignment sets all four flags to true.
  r.uses_fit = r.uses_jinja = r.uses_flash_attention = r.uses_metrics = true;
  r.cache_type_k = r.cache_type_v = KvCacheType::Q4_0;
  r.capabilities = all_capabilities();
  return r;
}

}  // namespace tolmak::supervision::testing
