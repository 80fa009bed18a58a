#!/usr/bin/env bash
# SIGTERM or SIGINT while start-up still probes the machine: the program takes
# the quit path at once (exit code 0) and the probe's child goes with it.
# Usage: startup_signal_test.sh PROGRAM
set -euo pipefail
program="$1"
work="$(mktemp -d)"
pid='' probe=''
# The program and its probe are stopped on every path, a failing one included.
trap 'for p in $pid $probe; do kill -KILL "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
mkdir -m 0700 "$work/run"
mkdir "$work/bin"
# An nvidia-smi that never answers; it records its pid first.
cat >"$work/bin/nvidia-smi" <<SH
#!/bin/sh
echo \$\$ >"$work/probe.pid"
exec sleep 300
SH
chmod +x "$work/bin/nvidia-smi"

gone() {  # no such process, or only a zombie left for init to reap
  local state
  state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)"
  [ -z "$state" ] || [ "$state" = Z ]
}

for signal in TERM INT; do
  rm -f "$work/probe.pid"
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/run" HOME="$work" XDG_DATA_HOME="$work/data" \
    PATH="$work/bin:$PATH" "$program" >"$work/out.log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do [ -s "$work/probe.pid" ] && break; sleep 0.05; done
  [ -s "$work/probe.pid" ] || { echo "SIG$signal: the probe never started"; cat "$work/out.log"; exit 1; }
  probe="$(cat "$work/probe.pid")"
  kill "-$signal" "$pid"
  code=0
  wait "$pid" || code=$?
  pid=''  # reaped: the number may belong to another process from here on
  [ "$code" -eq 0 ] || { echo "SIG$signal during the probe: exit code $code, want 0"; cat "$work/out.log"; exit 1; }
  for _ in $(seq 100); do gone "$probe" && break; sleep 0.05; done
  if ! gone "$probe"; then
    echo "SIG$signal during the probe: the probe's child $probe is still running"
    exit 1
  fi
  probe=''
  echo "SIG$signal during the probe: exit 0, probe child ended"
done
