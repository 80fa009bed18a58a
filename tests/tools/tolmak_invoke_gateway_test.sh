#!/usr/bin/env bash
# The four gateway commands and the gateway watchdog through
# build/tolmak-invoke, on a machine made compatible by the fake nvidia-smi,
# with a real Secret Service (gnome-keyring in a private D-Bus session), the
# stand-in runtime on 127.0.0.1:18081 and the gateway on 127.0.0.1:18082.
# A key's secret is taken from the recording clipboard's line.
set -u
invoke=$1
src=$2
fake=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
export PATH=$src/tests/shell/fake-nvidia-smi:/usr/sbin:/usr/bin:/sbin:/bin
export TOLMAK_FAKE_NVIDIA_SMI_GPUS=$src/tests/shell/fixtures/nvidia-smi/gpus-24gib.txt
export WORK=$work INVOKE=$invoke FAKE=$fake SESSION=$src/tests/tools/gateway_session.sh

dbus-run-session -- bash -s <<'DRIVER'
set -u
. "$SESSION"
start_keyring || exit 77
fails=0 passes=0
check() {  # name, actual, expected substring
  if [[ "$2" == *"$3"* ]]; then passes=$((passes + 1)); else
    echo "FAIL $1: expected to contain: $3"; echo "     got: $2"; fails=$((fails + 1)); fi
}
check_not() {
  if [[ "$2" != *"$3"* ]]; then passes=$((passes + 1)); else
    echo "FAIL $1: must not contain: $3"; echo "     got: $2"; fails=$((fails + 1)); fi
}

start_invoke
check "no runtime" "$(ask start_authenticated_local_gateway)" "err 本地模型服务尚未就绪；受保护地址未启动。"
start_fake '{"usage":{"prompt_tokens":21,"completion_tokens":9}}' || { echo "FAIL the stand-in runtime did not start"; exit 1; }
check "no key" "$(ask start_authenticated_local_gateway)" "err 请先生成并启用至少一把 API Key。"
secret=$(take_secret gateway)
check "secret from the clipboard" "$secret" "vzk_"

check "protected start" "$(ask start_authenticated_local_gateway)" 'ok {"status":"running","host":"127.0.0.1","port":18082,"upstream_host":"127.0.0.1","upstream_port":18081,"model_id":"tolmak3.8-27b","externally_managed_upstream":true,"authentication_required":true}'
check "models with the key" "$(http GET http://127.0.0.1:18082/v1/models -H "Authorization: Bearer $secret")" "200 "
check "models relayed" "$(http GET http://127.0.0.1:18082/v1/models -H "Authorization: Bearer $secret")" '"id":"tolmak3.8-27b"'
check "models without a key" "$(http GET http://127.0.0.1:18082/v1/models)" '401 {"error":{"code":"invalid_api_key"'
check "health without a key" "$(http GET http://127.0.0.1:18082/health)" '200 {"status":"ok"}'
stream=$(http POST http://127.0.0.1:18082/v1/messages -H "x-api-key: $secret" -H "anthropic-version: 2023-06-01" \
  -H "Content-Type: application/json" -d '{"model":"tolmak3.8-27b","max_tokens":50,"stream":true,"messages":[{"role":"user","content":"hi"}]}')
check "messages stream" "$stream" "event: message_stop"
check "messages stream usage" "$stream" '"output_tokens":9'
check_not "no key upstream" "$(cat "$WORK/upstream.log")" "$secret"
settings=$(cat "$XDG_DATA_HOME/TolmakLocalGateway/config/settings.v1.json")
check "last use stamped" "$(printf '%s' "$settings" | grep -o '"lastUsedAt": "[0-9]*"')" '"lastUsedAt": "1'
check_not "no plain secret saved" "$settings" "vzk_"

check "status" "$(ask external_gateway_status)" '"authentication_required":true'
check "external start needs the inspection" "$(ask start_external_gateway)" "err 无法安全检查本地 runtime 或模型；网关未启动。"
check "stop" "$(ask stop_external_gateway)" 'ok {"status":"stopped","host":"127.0.0.1","port":18082}'
check "stopped for good" "$(http GET http://127.0.0.1:18082/health)" "000"

python3 -c 'import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1",18082)); s.listen(); time.sleep(60)' >/dev/null 2>&1 &
hold_pid=$!
also_stop+=("$hold_pid")
sleep 0.3
check "port held" "$(ask start_authenticated_local_gateway)" "err 无法在 127.0.0.1:18082 启动受保护地址；该端口可能被占用。"
check "still stopped" "$(ask external_gateway_status)" '"status":"stopped"'
kill "$hold_pid"; wait "$hold_pid" 2>/dev/null
also_stop=()

# The watchdog starts the protected gateway by itself within a tick or two.
echo "watchdog gateway" >&3
for _ in $(seq 60); do
  [ "$(http GET http://127.0.0.1:18082/health | cut -d' ' -f1)" = 200 ] && break
  sleep 0.1
done
check "watchdog restarted it" "$(ask external_gateway_status)" '"status":"running"'
check "watchdog keeps it protected" "$(http GET http://127.0.0.1:18082/v1/models)" "401 "
[ -s "$WORK/err" ] && { echo "FAIL tolmak-invoke wrote to standard error:"; cat "$WORK/err"; fails=$((fails + 1)); }
echo "$passes checks passed, $fails failed"
[ "$fails" -eq 0 ]
DRIVER
status=$?
if [ "$status" -eq 77 ] && [ -z "${CI:-}" ]; then echo "SKIP: no Secret Service could be started"; exit 77; fi
exit "$status"
