#!/usr/bin/env bash
# The nine configuration commands through build/tolmak-invoke, on a machine
# made compatible by the fake nvidia-smi, with a real Secret Service
# (gnome-keyring in a private D-Bus session) and a small /models server.
# Checks the answers, the settings file's layout, and that no plain secret
# ("vzk_") appears in any answer or any file written.
set -u
invoke=$1
src=$2

work=$(mktemp -d)
server_pid=
trap 'kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
export PATH=$src/tests/shell/fake-nvidia-smi:/usr/sbin:/usr/bin:/sbin:/bin
export TOLMAK_FAKE_NVIDIA_SMI_GPUS=$src/tests/shell/fixtures/nvidia-smi/gpus-24gib.txt

# A /models endpoint on an ephemeral loopback port.
python3 - "$work/port" <<'PY' &
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"data": [{"id": "tolmak3.8-27b"}, {"id": "bad id"}, {"id": "other"}]}).encode()
        self.send_response(200 if self.path == "/v1/models" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(s.server_address[1]))
s.serve_forever()
PY
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

script=$work/commands
cat >"$script" <<EOS
machine_compatibility
get_local_configuration
generate_local_api_key {"label":"Default"}
generate_local_api_key {"label":"default"}
generate_local_api_key {"label":"Second"}
get_local_configuration
save_local_connection {"connection":{"id":"conn-1","name":"Local","compatibilityAddress":"http://127.0.0.1:$port/v1","protocol":"open_ai_chat_completions","preset":"custom","primaryModel":"tolmak3.8-27b","normalModel":"tolmak3.8-27b","fastModel":"tolmak3.8-27b","subagentModel":"tolmak3.8-27b","enabled":true}}
save_local_connection {"connection":{"id":"conn-2","name":"Bad","compatibilityAddress":"http://example.com/v1","protocol":"open_ai_chat_completions","preset":"custom","primaryModel":"m","normalModel":"m","fastModel":"m","subagentModel":"m","enabled":true}}
test_local_connection {"id":"conn-1"}
remove_local_connection {"id":"conn-1"}
copy_local_api_key_bundle {"id":"KEY1"}
set_local_api_key_enabled {"id":"KEY1","enabled":false}
set_local_api_key_enabled {"id":"KEY1","enabled":true}
revoke_local_api_key {"id":"KEY1"}
set_local_api_key_enabled {"id":"KEY1","enabled":true}
delete_local_api_key {"id":"KEY1"}
delete_local_api_key {"id":"KEY1"}
get_local_configuration
EOS

# The key id is only known after generation: run in two steps.
run_session() {
  dbus-run-session -- sh -c '
    printf "%s" "tolmak-invoke-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77
    exec "$1" < "$2"' session "$invoke" "$1"
}
head -n 5 "$script" >"$work/first"
out1=$(run_session "$work/first")
status=$?
if [ "$status" -eq 77 ] && [ -z "${CI:-}" ]; then echo "SKIP: no Secret Service could be started"; exit 77; fi
key1=$(printf '%s\n' "$out1" | sed -n 3p | grep -o '"id":"key-[^"]*"' | head -n 1 | cut -d'"' -f4)
sed -n '1,5!p' "$script" | sed "s/KEY1/$key1/g" >"$work/second"
out2=$(run_session "$work/second")
# tolmak-invoke prints each clipboard write on a line of its own.
mapfile -t a < <(printf '%s\n%s\n' "$out1" "$out2" | grep -v '^clipboard ')
clipboard=$(printf '%s\n%s\n' "$out1" "$out2" | grep '^clipboard ')

fails=0 passes=0
check() {
  if [[ "$2" == *"$3"* ]]; then passes=$((passes + 1)); else
    echo "FAIL $1: expected to contain: $3"; echo "     got: $2"; fails=$((fails + 1)); fi
}
check compatible "${a[0]}" 'ok {"state":"compatible"}'
check empty "${a[1]}" '"connections":[],"apiKeys":[]'
check generated "${a[2]}" '"label":"Default"'
check duplicate-label "${a[3]}" 'err 密钥名称已存在，请使用其他名称。'
check second "${a[4]}" '"label":"Second"'
check listed "${a[5]}" '"label":"Second"'
check saved "${a[6]}" '"id":"conn-1"'
check invalid-connection "${a[7]}" 'err 连接配置无效；只允许受支持的本地回环地址与已登记的 API Key。'
check tested "${a[8]}" '"tolmak3.8-27b"'
check removed "${a[9]}" '"connections":[]'
check copied "${a[10]}" 'ok null'
check clipboard "$clipboard" 'clipboard "地址: http://127.0.0.1:18082/v1\n模型: tolmak3.8-27b\nAPI Key: vzk_'
check disabled "${a[11]}" '"enabled":false'
check enabled "${a[12]}" '"enabled":true'
check revoked "${a[13]}" '"revokedAt":"'
check revoked-stays "${a[14]}" 'err API Key 不存在、已撤销或状态变更无效。'
check deleted "${a[15]}" 'ok {'
check deleted-again "${a[16]}" 'err API Key 不存在、已撤销或状态变更无效。'
check one-left "${a[17]}" '"label":"Second"'
[ -n "$key1" ] || { echo "FAIL: no key id"; fails=$((fails + 1)); }
if [[ "${a[17]}" == *"$key1"* ]]; then echo "FAIL: deleted key still listed"; fails=$((fails + 1)); fi

settings=$XDG_DATA_HOME/TolmakLocalGateway/config/settings.v1.json
check layout "$(head -c 80 "$settings")" $'{\n  "schemaVersion": 1,\n  "productIdentifier": "com.local.tolmak.gateway",'
check mode "$(stat -c %a "$settings")" 600
if [ -e "$settings.tmp" ]; then echo "FAIL: temporary file left"; fails=$((fails + 1)); fi
if grep -rqa 'vzk_' "$XDG_DATA_HOME" || printf '%s\n' "${a[@]}" | grep -q 'vzk_'; then
  echo "FAIL: a plain secret was written or answered"; fails=$((fails + 1))
fi

echo "tolmak-invoke configuration: $passes passed, $fails failed"
[ "$fails" -eq 0 ]
