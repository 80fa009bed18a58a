#!/usr/bin/env bash
# The supervision seam of build/tolmak-invoke and local_runtime_status against
# the stand-in server on the port the seam names.
set -u
invoke=$1
fake=$2
fails=0

check() {  # check <name> <actual> <expected-substring>
  if [[ "$2" != *"$3"* ]]; then
    echo "FAIL $1: expected to contain: $3"
    echo "     got: $2"
    fails=$((fails + 1))
  fi
}

work=$(mktemp -d)
server=
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run HOME=$work/home PATH=/usr/sbin:/usr/bin:/sbin:/bin
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# A port nothing listens on (bound and released by the kernel's choice).
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# Refused seam files: a reason on standard error, status 2, no command run.
refuse() {  # refuse <name> <file content or @missing> <expected reason>
  local file=$work/seam.json
  if [[ "$2" == @missing ]]; then rm -f "$file"; else printf '%s' "$2" >"$file"; fi
  local out err status
  out=$(echo application_metadata | TOLMAK_TEST_SUPERVISION=$file "$invoke" 2>"$work/err")
  status=$?
  err=$(cat "$work/err")
  check "$1 status" "$status" 2
  check "$1 stdout" "[$out]" "[]"
  check "$1 stderr" "$err" "tolmak-invoke: TOLMAK_TEST_SUPERVISION: $3"
}
refuse missing @missing "cannot read"
refuse not-object '[1]' "not a JSON object"
refuse not-json '{' "not JSON"
refuse unknown '{"runtimeport":1}' "unknown member runtimeport"
refuse port-0 '{"runtimePort":0}' "runtimePort is out of range"
refuse port-65536 '{"runtimePort":65536}' "runtimePort is out of range"
refuse port-18080 '{"runtimePort":18080}' "runtimePort must not be 18080"
refuse port-text '{"runtimePort":"1"}' "runtimePort must be an integer"
refuse period-49 '{"watchdogPeriodMs":49}' "watchdogPeriodMs is out of range"
refuse period-60001 '{"watchdogPeriodMs":60001}' "watchdogPeriodMs is out of range"
refuse watchdog-text '{"startWatchdog":"yes"}' "startWatchdog must be a boolean"
out=$(echo application_metadata | TOLMAK_TEST_SUPERVISION=relative.json "$invoke" 2>&1)
check relative "$out" "TOLMAK_TEST_SUPERVISION: not an absolute path"

# The status on the seam's port; the watchdog itself has its own test.
printf '{"runtimePort":%s,"watchdogPeriodMs":700,"startWatchdog":false}' "$port" >"$work/seam.json"
export TOLMAK_TEST_SUPERVISION=$work/seam.json

# Offline, with the writer's last line in the diagnostic log.
mkdir -p "$XDG_DATA_HOME/TolmakLocalGateway/logs"
printf '1700000000000 runtime_error=out_of_memory\n' >"$XDG_DATA_HOME/TolmakLocalGateway/logs/runtime-diagnostics.log"
out=$(echo local_runtime_status | "$invoke")
check offline "$out" "ok {\"host\":\"127.0.0.1\",\"port\":$port,\"engine\":{\"state\":\"offline\"},\"modelId\":null,\"slots\":{\"state\":\"unavailable\"},\"generationThroughput\":{\"state\":\"unavailable\"},\"promptThroughput\":{\"state\":\"unavailable\"},\"supervision\":{\"state\":\"monitoring\"},\"lastDiagnostic\":\"显存或内存不足\"}"

# Online: the stand-in serving the product's launch options.
touch "$work/m.gguf"
TOLMAK_FAKE_LLAMA_SCENARIO= "$fake" --model "$work/m.gguf" --host 127.0.0.1 --port "$port" --alias tolmak3.8-27b \
  --ctx-size 0 --parallel 2 --gpu-layers 999 --cache-type-k q4_0 --cache-type-v q4_0 --fit on --fit-ctx 8192 \
  --jinja --flash-attn on --metrics >/dev/null 2>&1 &
server=$!
out=$(printf 'sleep 600\nlocal_runtime_status\n' | "$invoke")
check online "$out" "ok {\"host\":\"127.0.0.1\",\"port\":$port,\"engine\":{\"state\":\"online\"},\"modelId\":\"tolmak3.8-27b\",\"slots\":{\"state\":\"available\",\"totalSlots\":2,\"processingSlots\":0},\"generationThroughput\":{\"state\":\"available\",\"tokensPerSecond\":25.0},\"promptThroughput\":{\"state\":\"available\",\"tokensPerSecond\":240.0},\"supervision\":{\"state\":\"monitoring\"},\"lastDiagnostic\":null}"

[[ $fails -eq 0 ]] || exit 1
echo "all supervision seam checks passed"
