#!/usr/bin/env bash
# tolmak-test-https-server as a program: trusted only through the CA it
# writes, serves ranges, plays a fault script in order, logs each request.
set -u
server=$1
fails=0
check() {  # check <name> <actual> <expected-substring>
  if [[ "$2" != *"$3"* ]]; then
    echo "FAIL $1: expected to contain: $3"
    echo "     got: $2"
    fails=$((fails + 1))
  fi
}
work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n "$pid" ]]; then kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY
mkdir -p "$work/root"
head -c 3000 /dev/urandom >"$work/root/m.gguf"
echo '{"/m.gguf": [{"kind": "status", "status": 404}, {"kind": "contentRange", "header": "bytes 5-9/10"}]}' >"$work/script.json"
"$server" --root "$work/root" --ca-out "$work/ca.pem" --script "$work/script.json" --log "$work/log" >"$work/port" &
pid=$!
for _ in $(seq 50); do [[ -s "$work/port" ]] && break; sleep 0.1; done
url=https://127.0.0.1:$(head -n 1 "$work/port")/m.gguf

check untrusted "$(curl -s -o /dev/null -w '%{http_code}' "$url"; echo " rc=$?")" "rc=60"
check scripted-404 "$(curl -s --cacert "$work/ca.pem" -o /dev/null -w '%{http_code}' "$url")" "404"
check planted-range "$(curl -s --cacert "$work/ca.pem" -r 1000- -o /dev/null -D - "$url" | tr -d '\r')" "Content-Range: bytes 5-9/10"
curl -s --cacert "$work/ca.pem" -H 'Accept-Encoding: identity' -o "$work/whole" "$url"
check whole "$(cmp "$work/whole" "$work/root/m.gguf" && echo same)" "same"
check range "$(curl -s --cacert "$work/ca.pem" -r 2000- -o /dev/null -w '%{http_code} %{size_download}' "$url")" "206 1000"
check beyond "$(curl -s --cacert "$work/ca.pem" -r 3000- -o /dev/null -w '%{http_code}' "$url")" "416"
sleep 0.3
log=$(cat "$work/log")
check log-range "$log" '"path":"/m.gguf","range":"bytes=2000-","acceptEncoding":null'
check log-encoding "$log" '"range":null,"acceptEncoding":"identity"'
if [[ $fails -ne 0 ]]; then exit 1; fi
echo "all passed"
