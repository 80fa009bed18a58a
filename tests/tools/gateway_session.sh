# Shared by the gateway's black-box tests; sourced inside a private D-Bus
# session. Needs WORK (a private folder), INVOKE (build/tolmak-invoke) and
# FAKE (build/fake-llama-server). Gives: start_invoke, ask, start_fake,
# take_secret and http, and stops what it started on exit, with any process
# the test adds to also_stop.
fake_pid= invoke_pid= also_stop=()
trap 'for pid in $fake_pid "${also_stop[@]}"; do kill "$pid" 2>/dev/null; done
      exec 3>&- 2>/dev/null; [ -n "$invoke_pid" ] && wait "$invoke_pid"' EXIT

start_keyring() {
  printf "%s" "tolmak-invoke-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
}

# tolmak-invoke reading the lines written to descriptor 3.
start_invoke() {
  mkfifo "$WORK/in"
  "$INVOKE" <"$WORK/in" >"$WORK/out" 2>"$WORK/err" &
  invoke_pid=$!
  exec 3>"$WORK/in"
}

# Sends one command line and prints its answer line (clipboard lines aside).
# Commands are answered in order, one at a time.
ask() {
  local want
  want=$(($(grep -c '^\(ok\|err\) ' "$WORK/out") + 1))
  echo "$1" >&3
  for _ in $(seq 600); do
    [ "$(grep -c '^\(ok\|err\) ' "$WORK/out")" -ge "$want" ] && break
    sleep 0.05
  done
  grep '^\(ok\|err\) ' "$WORK/out" | sed -n "${want}p"
}

# The stand-in runtime on 127.0.0.1:18081 playing the script given as text.
start_fake() {
  printf '%s' "$1" >"$WORK/script.json"
  "$FAKE" --port 18081 --log "$WORK/upstream.log" --script "$WORK/script.json" >/dev/null 2>&1 &
  fake_pid=$!
  for _ in $(seq 100); do curl -s --noproxy '*' -o /dev/null http://127.0.0.1:18081/health && return 0; sleep 0.05; done
  return 1
}

# Generates a key and prints its secret, taken from the clipboard line of
# the bundle copy.
take_secret() {
  local generated key_id bundle
  generated=$(ask "generate_local_api_key {\"label\":\"$1\"}")
  key_id=$(printf '%s' "$generated" | grep -o '"id":"key-[^"]*"' | head -n 1 | cut -d'"' -f4)
  ask "copy_local_api_key_bundle {\"id\":\"$key_id\"}" >/dev/null
  bundle=$(grep '^clipboard ' "$WORK/out" | tail -n 1 | cut -d' ' -f2-)
  python3 -c 'import json,sys; print(json.loads(sys.argv[1]).split("API Key: ")[1])' "$bundle"
}

# method url [curl args...] -> "<status> <body>"
http() {
  local method=$1 url=$2
  shift 2
  curl -s -m 20 --noproxy '*' -X "$method" -o "$WORK/body" -w '%{http_code}' "$@" "$url" >"$WORK/code" 2>/dev/null
  echo "$(cat "$WORK/code") $(cat "$WORK/body" 2>/dev/null)"
}
