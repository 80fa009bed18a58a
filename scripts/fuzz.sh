#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly from its
# committed corpus (a bounded number of runs). Any crash, leak or hang fails.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-100000}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for exe in build/fuzz/fuzz-*; do
  name=${exe##*/fuzz-}
  corpus=tests/fuzz/corpus/$name
  mkdir -p "$work/$name"
  echo "fuzz-$name: $runs runs"
  if "$exe" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$work/" "$work/$name" "$corpus" >"$work/$name.log" 2>&1; then
    grep -E '^Done ' "$work/$name.log" || true
  else
    tail -n 60 "$work/$name.log"
    echo "fuzz-$name failed"
    exit 1
  fi
done
