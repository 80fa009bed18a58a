// Which launch options an installed llama-server's help text confirms: each
// flag is true when `--help` contains the option's text (case-sensitive).
#pragma once

namespace tolmak::provisioning {

struct RuntimeCapabilities {
  bool supports_host = false;               // "--host HOST"
  bool supports_port = false;               // "--port PORT"
  bool supports_alias = false;              // "--alias STRING"
  bool supports_context = false;            // "--ctx-size N"
  bool supports_fit = false;                // "--fit [on|off]"
  bool supports_fit_context = false;        // "--fit-ctx N"
  bool supports_parallel = false;           // "--parallel"
  bool supports_gpu_layers = false;         // "--gpu-layers"
  bool supports_jinja = false;              // "--jinja"
  bool supports_flash_attention = false;    // "--flash-attn"
  bool supports_no_webui = false;           // "--no-webui"
  bool supports_metrics = false;            // "--metrics"
  bool supports_cache_type_k = false;       // "--cache-type-k TYPE"
  bool supports_cache_type_v = false;       // "--cache-type-v TYPE"

  bool operator==(const RuntimeCapabilities&) const = default;
};

}  // namespace tolmak::provisioning
