#!/usr/bin/env bash
# The runtime watchdog in build/tolmak-invoke over a product layout whose
# runtime is the stand-in server: it launches it, reports starting then
# managed, relaunches it after a kill, takes it down when killed itself, and
# the next start lets go of the record and launches again; both
# known-deployment commands answer for the same layout.
set -u
invoke=$1
fake=$2
src=$3
fails=0

check() {  # check <name> <actual> <expected-substring>
  if [[ "$2" != *"$3"* ]]; then
    echo "FAIL $1: expected to contain: $3"
    echo "     got: $2"
    fails=$((fails + 1))
  fi
}

# The plan's memory gate reads this machine's available memory.
if (( $(awk '/^MemAvailable:/ {print $2}' /proc/meminfo) < 8 * 1024 * 1024 )); then
  echo "skipped: less than 8 GiB of memory available"
  exit 77
fi

work=$(mktemp -d)
cleanup() {
  [[ -n "${INV_PID:-}" ]] && kill -9 "$INV_PID" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run HOME=$work/home
export PATH=$src/tests/shell/fake-nvidia-smi:/usr/sbin:/usr/bin:/sbin:/bin
export TOLMAK_FAKE_NVIDIA_SMI_GPUS=$src/tests/shell/fixtures/nvidia-smi/gpus-24gib.txt
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
data=$XDG_DATA_HOME/TolmakLocalGateway
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# The product layout: the stand-in as the installed runtime, and a model whose
# metadata and (sparse) size are the known model's.
mkdir -p "$data/runtime/b10448-cuda12.4" "$data/models/tolmak3.8-27b"
cp "$fake" "$data/runtime/b10448-cuda12.4/llama-server.exe"
model=$data/models/tolmak3.8-27b/Tolmak3.8-27B-UD-Q4_K_XL.gguf
python3 - "$model" <<'PY'
import struct, sys
def text(s): b = s.encode(); return struct.pack('<Q', len(b)) + b
meta = text('general.architecture') + struct.pack('<I', 8) + text('tolmak35')
meta += text('general.file_type') + struct.pack('<I', 4) + struct.pack('<I', 14)
tensor = text('w') + struct.pack('<I', 1) + struct.pack('<Q', 27320697856) + struct.pack('<I', 12) + struct.pack('<Q', 0)
with open(sys.argv[1], 'wb') as f:
    f.write(b'GGUF' + struct.pack('<IQQ', 3, 1, 2) + meta + tensor)
PY
truncate -s 17923394624 "$model"
sha=$(sha256sum "$data/runtime/b10448-cuda12.4/llama-server.exe" | cut -d' ' -f1)
printf '{"llamaServerSha256":"%s"}' "$sha" >"$work/provisioning.json"
printf '{"runtimePort":%s,"watchdogPeriodMs":300,"startWatchdog":true}' "$port" >"$work/supervision.json"
printf '{"loadMs":1500,"startLog":"%s"}' "$work/starts.jsonl" >"$work/scenario.json"
export TOLMAK_TEST_PROVISIONING=$work/provisioning.json TOLMAK_TEST_SUPERVISION=$work/supervision.json
export TOLMAK_FAKE_LLAMA_SCENARIO=$work/scenario.json
record=$data/config/managed-runtime.v1.json
audit=$data/config/managed-runtime.v1.audit.log

# tolmak-invoke reads fd 3 of this script and answers on fd 4.
start_invoke() {
  rm -f "$work/in" "$work/out"
  mkfifo "$work/in" "$work/out"
  "$invoke" <"$work/in" >"$work/out" 2>>"$work/invoke.err" &
  INV_PID=$!
  exec 3>"$work/in" 4<"$work/out"
}
ask() {  # ask <command line>: one answer line
  echo "$1" >&3
  local answer=
  IFS= read -r -t 60 answer <&4
  echo "$answer"
}
supervision_state() { ask local_runtime_status | sed -n 's/.*"supervision":{"state":"\([a-zA-Z]*\)".*/\1/p'; }
wait_state() {  # wait_state <state>: within 20 s; prints the states seen, in order, without repeats
  local seen= last= s
  for _ in $(seq 200); do
    s=$(supervision_state)
    [[ "$s" != "$last" ]] && seen="$seen $s" && last=$s
    [[ "$s" == "$1" ]] && break
    sleep 0.1
  done
  echo "$seen"
}
server_pid() { sed -n 's/.*"pid": \([0-9]*\).*/\1/p' "$record"; }
gone_within() {  # gone_within <pid> <tenths>
  for _ in $(seq "$2"); do
    if [[ ! -e /proc/$1 ]] || [[ $(awk '{print $3}' /proc/$1/stat 2>/dev/null) == Z ]]; then return 0; fi
    sleep 0.1
  done
  return 1
}

start_invoke
check first-states "$(wait_state managed)" " starting managed"
check engine-while-managed "$(ask local_runtime_status)" '"engine":{"state":"online"},"modelId":"tolmak3.8-27b"'
check one-launch "$(grep -c -- '--model' "$work/starts.jsonl")" 1
first=$(server_pid)
check argv "$(grep -- '--model' "$work/starts.jsonl")" "\"argv\":[\"$data/runtime/b10448-cuda12.4/llama-server.exe\",\"--model\",\"$model\",\"--host\",\"127.0.0.1\",\"--port\",\"$port\",\"--alias\",\"tolmak3.8-27b\",\"--ctx-size\",\"0\",\"--parallel\",\"2\",\"--gpu-layers\",\"999\",\"--cache-type-k\",\"q4_0\",\"--cache-type-v\",\"q4_0\",\"--fit\",\"on\",\"--fit-ctx\",\"8192\",\"--jinja\",\"--flash-attn\",\"on\",\"--metrics\"]"
check no-lock "$(ls "$data/config")" "managed-runtime.v1.audit.log"
[[ -e $data/config/managed-runtime.v1.launch.lock ]] && { echo "FAIL lock file left"; fails=$((fails + 1)); }

# Both known-deployment commands see the product's own server.
check service "$(ask inspect_known_external_service)" "ok {\"host\":\"127.0.0.1\",\"port\":$port,\"externallyManaged\":true,\"status\":{\"status\":\"compatibleExternal\",\"process\":{\"pid\":$first,\"executablePath\":\"$data/runtime/b10448-cuda12.4/llama-server.exe\",\"modelPath\":\"$model\"},\"health\":{\"state\":\"passed\"},\"models\":{\"endpoint\":{\"state\":\"passed\"},\"modelIds\":[\"tolmak3.8-27b\"]}}}"
check preview "$(ask preview_known_external_launch_plan)" '"runtimeReportsGpuBackend":true,"availableVramBytes":24117248000,"notice":"运行时报告了 GPU 后端'

# Killed: relaunched, with the exit audited first.
kill -9 "$first"
check relaunch-states "$(wait_state starting)$(wait_state managed)" "starting managed"
check exit-audit "$(cat "$audit")" "product-owned server exited unexpectedly (exit code -9)"
second=$(server_pid)
[[ "$second" != "$first" ]] || { echo "FAIL relaunch kept pid $first"; fails=$((fails + 1)); }

# The application killed: the server goes with it, the record stays.
kill -9 "$INV_PID"
wait "$INV_PID" 2>/dev/null
gone_within "$second" 10 || { echo "FAIL server $second outlived the application"; fails=$((fails + 1)); }
check record-kept "$(server_pid)" "$second"

# The next start lets go of the record and launches again; the end of input
# takes the server down on the quit path.
start_invoke
check restart-states "$(wait_state managed)" "managed"
check triple-audit "$(cat "$audit")" "managed server ownership triple is no longer present"
third=$(server_pid)
exec 3>&-
wait "$INV_PID" 2>/dev/null
gone_within "$third" 10 || { echo "FAIL server $third outlived the quit path"; fails=$((fails + 1)); }

[[ $fails -eq 0 ]] || exit 1
echo "all runtime watchdog checks passed"
