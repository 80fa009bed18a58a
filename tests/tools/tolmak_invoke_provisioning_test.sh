#!/usr/bin/env bash
# The hashing and inspection commands through build/tolmak-invoke, and its
# TOLMAK_TEST_PROVISIONING seam (refusals before any command, legacy folder).
set -u
invoke=$1
fails=0

check() {  # check <name> <actual> <expected-substring>
  if [[ "$2" != *"$3"* ]]; then
    echo "FAIL $1: expected to contain: $3"
    echo "     got: $2"
    fails=$((fails + 1))
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run HOME=$work/home
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset TOLMAK_TEST_PROVISIONING

# An unusable seam file ends the program with 2 before any command.
refuse() {  # refuse <name> <file content or @missing> <expected reason>
  local file=$work/seam-$1.json
  if [[ "$2" != @missing ]]; then printf '%s' "$2" >"$file"; fi
  local err
  err=$(echo 'setup_status' | TOLMAK_TEST_PROVISIONING=$file "$invoke" 2>&1 >/dev/null)
  local rc=$?
  check "$1 exit" "$rc" 2
  check "$1 text" "$err" "tolmak-invoke: TOLMAK_TEST_PROVISIONING: $3"
}
refuse missing @missing "cannot read"
refuse array '[]' "root must be an object"
refuse unknown-root '{"extra":1}' "unknown key root.extra"
refuse unknown-artifact '{"artifacts":{"other":{}}}' "unknown key artifacts.other"
refuse unknown-nested '{"artifacts":{"llama-binaries":{"size":1}}}' "unknown key artifacts.llama-binaries.size"
refuse wrong-type '{"stallTimeoutMs":"5"}' "stallTimeoutMs must be an unsigned integer"
refuse negative '{"legacyModel":{"bytes":-1}}' "bytes must be an unsigned integer"
refuse free-space '{"freeSpaceBytes":"x"}' "freeSpaceBytes must be an unsigned integer or null"

# The legacy folder from the seam; a model and a stand-in server in it.
legacy=$work/legacy
mkdir -p "$legacy/tolmak3.8-27b" "$legacy/llama-bin"
printf 'GGUF\003\000\000\000\000\000\000\000\000\000\000\000\001\000\000\000\000\000\000\000\024\000\000\000\000\000\000\000general.architecture\010\000\000\000\010\000\000\000\000\000\000\000tolmak35' \
  >"$legacy/tolmak3.8-27b/Tolmak3.8-27B-UD-Q4_K_XL.gguf"
cat >"$legacy/llama-bin/llama-server.exe" <<'SH'
#!/bin/sh
case "$1" in
  --version) echo "version: 10448 (ad1de39e0)" ;;
  --help) echo "--host HOST --port PORT" ;;
  --list-devices) printf 'Available devices:\n  CUDA0: fake\n' ;;
esac
SH
chmod 755 "$legacy/llama-bin/llama-server.exe"
printf '{"legacyRoot":"%s","probeTimeoutMs":5000,"freeSpaceBytes":null}' "$legacy" >"$work/seam.json"
model_sha=$(sha256sum "$legacy/tolmak3.8-27b/Tolmak3.8-27B-UD-Q4_K_XL.gguf" | cut -d' ' -f1)

out=$(TOLMAK_TEST_PROVISIONING=$work/seam.json "$invoke" <<EOS
calculate_known_local_model_sha256
calculate_local_gguf_sha256 {"path":"$legacy/tolmak3.8-27b/Tolmak3.8-27B-UD-Q4_K_XL.gguf"}
calculate_local_gguf_sha256 {"path":"relative.gguf"}
calculate_local_gguf_sha256 {}
inspect_known_local_assets
inspect_local_assets {"paths":{"llamaServerPath":"$legacy/llama-bin/llama-server.exe","modelPath":"$legacy/nothing.gguf"}}
EOS
)
mapfile -t lines <<<"$out"
check known-sha "${lines[0]}" "ok {\"path\":\"$legacy/tolmak3.8-27b/Tolmak3.8-27B-UD-Q4_K_XL.gguf\",\"algorithm\":\"SHA-256\",\"sha256\":\"$model_sha\"}"
check local-sha "${lines[1]}" "\"sha256\":\"$model_sha\"}"
check relative "${lines[2]}" "err GGUF model path must be absolute"
check missing-arg "${lines[3]}" "err command calculate_local_gguf_sha256 missing required key path"
check known-inspect "${lines[4]}" "ok {\"llamaServerPath\":\"$legacy/llama-bin/llama-server.exe\""
check known-devices "${lines[4]}" '"availableDevices":["CUDA0: fake"]'
check known-identity "${lines[4]}" '"observedArchitecture":"tolmak35","expectedParameterCount":27320697856,"observedParameterCount":0'
check inspect-missing-model "${lines[5]}" "err cannot resolve GGUF model path: No such file or directory"

# Without the seam the production legacy folder is used (absent here).
out=$(echo calculate_known_local_model_sha256 | "$invoke")
check production-legacy "$out" "err cannot resolve GGUF model path: No such file or directory"

# The product itself never carries the seam's name.
product=$(dirname "$invoke")/tolmak-local-gateway
if [[ -x "$product" ]] && strings -a "$product" | grep -q TOLMAK_TEST_; then
  echo "FAIL product: contains a TOLMAK_TEST_ name"
  fails=$((fails + 1))
fi

if [[ $fails -ne 0 ]]; then exit 1; fi
echo "all passed"
