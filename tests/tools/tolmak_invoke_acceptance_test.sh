#!/usr/bin/env bash
# The acceptance command through build/tolmak-invoke on a compatible machine
# (the fake 24 GiB card first on PATH) with nothing listening on the runtime
# port: the report must come back byte for byte. Runs under the fixed-ports
# resource lock.
set -u
invoke=$1
src=$2

if (exec 3<>/dev/tcp/127.0.0.1/18081) 2>/dev/null; then
  echo "FAIL: something listens on 127.0.0.1:18081; this test needs the port free"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run HOME=$work/home
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

skipped='"state":"skipped","summary":"健康检查或模型发现未通过，未发送后续请求","observed":{},"error":null}'
expected='ok {"checks":[{"id":"health_and_models","state":"failed","summary":"验收失败","observed":{},"error":{"code":"acceptance_request_failed","path":"loopback","message":"local loopback request failed or timed out"}},{"id":"non_streaming_chat",'$skipped',{"id":"streaming_chat_and_usage",'$skipped',{"id":"forced_tool_call",'$skipped',{"id":"tool_result_continuation",'$skipped']}'

out=$(PATH=$src/tests/shell/fake-nvidia-smi:/usr/sbin:/usr/bin:/sbin:/bin \
      TOLMAK_FAKE_NVIDIA_SMI_GPUS=$src/tests/shell/fixtures/nvidia-smi/gpus-24gib.txt "$invoke" <<'EOS'
machine_compatibility
run_existing_local_acceptance
EOS
)
mapfile -t lines <<<"$out"
fails=0
if [ "${lines[0]}" != 'ok {"state":"compatible"}' ]; then
  echo "FAIL compatible: got ${lines[0]}"
  fails=1
fi
if [ "${lines[1]}" != "$expected" ]; then
  echo "FAIL report:"
  echo "  expected: $expected"
  echo "  got:      ${lines[1]}"
  fails=1
fi
[ "$fails" -eq 0 ] && echo "tolmak-invoke acceptance: passed"
exit "$fails"
