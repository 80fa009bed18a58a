#!/usr/bin/env bash
# SIGTERM or SIGINT while start-up still probes the machine: the program takes
# the quit path at once (exit code 0) and the probe's child goes with it.
# Started with a soft descriptor limit of 256, the program has raised its own
# to the hard limit by the time it probes, and the probe's child still starts
# with 256.
# Usage: startup_signal_test.sh PROGRAM...
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: $0 PROGRAM..."; exit 2; }
work="$(mktemp -d)"
pid='' probe=''
# The program and its probe are stopped on every path, a failing one included.
trap 'for p in $pid $probe; do kill -KILL "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
mkdir -m 0700 "$work/run"
mkdir "$work/bin"
# An nvidia-smi that never answers. It records its own soft descriptor limit,
# its parent and the parent's soft limit, then its pid last: once the pid is
# there, so are the limits.
cat >"$work/bin/nvidia-smi" <<SH
#!/bin/sh
{ ulimit -n; echo \$PPID; sed -n 's/^Max open files  *\([0-9][0-9]*\).*/\1/p' /proc/\$PPID/limits; } >"$work/limits"
echo \$\$ >"$work/probe.pid"
exec sleep 300
SH
chmod +x "$work/bin/nvidia-smi"

# Below the hard limit there is something to raise; otherwise the program
# starts with the limit there is and the limits go unchecked.
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -gt 256 ]; then
  soft=256
else
  soft=''
  echo "SKIP descriptor limits: the hard limit ($hard) leaves nothing to raise"
fi

gone() {  # no such process, or only a zombie left for init to reap
  local state
  state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)"
  [ -z "$state" ] || [ "$state" = Z ]
}

for program in "$@"; do
  name="$(basename "$program")"
  for signal in TERM INT; do
    rm -f "$work/probe.pid" "$work/limits"
    (
      [ -z "$soft" ] || ulimit -Sn "$soft"
      exec env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/run" HOME="$work" XDG_DATA_HOME="$work/data" \
        PATH="$work/bin:$PATH" "$program"
    ) >"$work/out.log" 2>&1 &
    pid=$!
    for _ in $(seq 200); do [ -s "$work/probe.pid" ] && break; sleep 0.05; done
    [ -s "$work/probe.pid" ] || { echo "$name, SIG$signal: the probe never started"; cat "$work/out.log"; exit 1; }
    probe="$(cat "$work/probe.pid")"

    if [ -n "$soft" ]; then
      mapfile -t limits <"$work/limits"
      child="${limits[0]:-}" parent="${limits[1]:-}" own="${limits[2]:-}"
      # The probe's parent must be the program, or its limit says nothing of the program's.
      [ "$parent" = "$pid" ] || { echo "$name: the probe's parent is [$parent], not the program [$pid]"; exit 1; }
      [ "$own" = "$hard" ] || { echo "$name: own soft descriptor limit [$own], want the hard limit [$hard]"; exit 1; }
      [ "$child" = "$soft" ] || { echo "$name: the probe's soft descriptor limit [$child], want [$soft]"; exit 1; }
      echo "$name: soft descriptor limit $own, the probe's $child"
    fi

    kill "-$signal" "$pid"
    code=0
    wait "$pid" || code=$?
    pid=''  # reaped: the number may belong to another process from here on
    [ "$code" -eq 0 ] || { echo "$name, SIG$signal during the probe: exit code $code, want 0"; cat "$work/out.log"; exit 1; }
    for _ in $(seq 100); do gone "$probe" && break; sleep 0.05; done
    if ! gone "$probe"; then
      echo "$name, SIG$signal during the probe: the probe's child $probe is still running"
      exit 1
    fi
    probe=''
    echo "$name, SIG$signal during the probe: exit 0, probe child ended"
  done
done
