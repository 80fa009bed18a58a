#!/usr/bin/env bash
# The acceptance command through build/tolmak-invoke on a compatible machine
# (the fake 24 GiB card first on PATH), on the fixed runtime port: first with
# nothing listening, then against build/fake-llama-server. Each report must
# come back byte for byte. Runs under the fixed-ports resource lock.
set -u
invoke=$1
fake=$2
src=$3

port_in_use() { (exec 3<>/dev/tcp/127.0.0.1/18081) 2>/dev/null; }

if port_in_use; then
  echo "FAIL: something listens on 127.0.0.1:18081; this test needs the port free"
  exit 1
fi

work=$(mktemp -d)
fake_pid=
cleanup() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null; wait "$fake_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run HOME=$work/home
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

fails=0
accept() {  # accept <name> <expected line>
  local got
  got=$(PATH=$src/tests/shell/fake-nvidia-smi:/usr/sbin:/usr/bin:/sbin:/bin \
        TOLMAK_FAKE_NVIDIA_SMI_GPUS=$src/tests/shell/fixtures/nvidia-smi/gpus-24gib.txt \
        "$invoke" <<<"run_existing_local_acceptance")
  if [ "$got" != "$2" ]; then
    echo "FAIL $1:"
    echo "  expected: $2"
    echo "  got:      $got"
    fails=$((fails + 1))
  fi
}

skipped='"state":"skipped","summary":"健康检查或模型发现未通过，未发送后续请求","observed":{},"error":null}'
accept nothing-listening 'ok {"checks":[{"id":"health_and_models","state":"failed","summary":"验收失败","observed":{},"error":{"code":"acceptance_request_failed","path":"loopback","message":"local loopback request failed or timed out"}},{"id":"non_streaming_chat",'"$skipped"',{"id":"streaming_chat_and_usage",'"$skipped"',{"id":"forced_tool_call",'"$skipped"',{"id":"tool_result_continuation",'"$skipped"']}'

# The fake answers discovery and the continuation on its own; the plain, the
# streamed and the forced answers are scripted, in the order they are asked.
cat >"$work/script.json" <<'JSON'
{"routes":[
 {"method":"POST","path":"/v1/chat/completions","times":1,
  "body":"{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion\",\"model\":\"tolmak3.8-27b\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"Acknowledged.\"},\"finish_reason\":\"stop\"}]}"},
 {"method":"POST","path":"/v1/chat/completions","times":1,"sse":[
  "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Ack\"},\"finish_reason\":null}]}",
  "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"nowledged.\"},\"finish_reason\":null}]}",
  "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}",
  "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":7,\"total_tokens\":18}}",
  "data: [DONE]"]},
 {"method":"POST","path":"/v1/chat/completions","times":1,
  "body":"{\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":\"call_fake_1\",\"type\":\"function\",\"function\":{\"name\":\"Read\",\"arguments\":\"{\\\"path\\\":\\\"README.md\\\"}\"}}]},\"finish_reason\":\"tool_calls\"}]}"}
]}
JSON
"$fake" --host 127.0.0.1 --port 18081 --alias tolmak3.8-27b --script "$work/script.json" --log "$work/requests.log" \
  >"$work/fake.out" 2>&1 &
fake_pid=$!
for _ in $(seq 200); do
  port_in_use && break
  sleep 0.05
done
accept fake-server 'ok {"checks":[{"id":"health_and_models","state":"passed","summary":"健康检查和模型发现通过","observed":{"health_status":"200","model_id":"tolmak3.8-27b","models_status":"200"},"error":null},{"id":"non_streaming_chat","state":"passed","summary":"非流式聊天通过","observed":{"finish_reason":"stop","model_id":"tolmak3.8-27b"},"error":null},{"id":"streaming_chat_and_usage","state":"passed","summary":"流式聊天、用量和终止事件通过","observed":{"completion_tokens":"7","data_event_count":"4","prompt_tokens":"11"},"error":null},{"id":"forced_tool_call","state":"passed","summary":"强制 Read 工具调用通过","observed":{"function_name":"Read","tool_call_id":"call_fake_1"},"error":null},{"id":"tool_result_continuation","state":"passed","summary":"工具结果续轮通过","observed":{"finish_reason":"stop","tool_result_count":"1"},"error":null}]}'
requests=$(wc -l <"$work/requests.log")
if [ "$requests" -ne 6 ]; then
  echo "FAIL fake-server: the fake received $requests requests, not 6"
  fails=$((fails + 1))
fi

[ "$fails" -eq 0 ] && echo "tolmak-invoke acceptance: passed"
exit "$fails"
