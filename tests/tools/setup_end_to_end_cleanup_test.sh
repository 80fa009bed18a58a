#!/usr/bin/env bash
# The setup driver's own clean-up: a scenario that breaks while a download
# runs fails the run at once, and no process the driver started outlives it.
# usage: setup_end_to_end_cleanup_test.sh <driver> <driver arguments...>
set -u
driver=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT

start=$SECONDS
SETUP_E2E_ONLY=broken_mid_download timeout 60 python3 "$driver" "$@" >"$log" 2>&1
code=$?
elapsed=$((SECONDS - start))
fails=0
if [ "$code" -ne 1 ]; then echo "FAIL the broken run exits 1, got $code"; fails=1; fi
if [ "$elapsed" -gt 30 ]; then echo "FAIL the broken run took ${elapsed} s"; fails=1; fi
pids=$(sed -n 's/^started pids: //p' "$log")
if [ -z "$pids" ]; then echo "FAIL the broken run named no process"; fails=1; fi
for pid in $pids; do
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)
  if [ -n "$state" ] && [ "$state" != Z ]; then
    echo "FAIL process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) outlived the driver"
    kill -KILL "$pid" 2>/dev/null
    fails=1
  fi
done
[ "$fails" -eq 0 ] || { echo "--- driver output"; cat "$log"; exit 1; }
echo "the broken run failed in ${elapsed} s and left no process"
