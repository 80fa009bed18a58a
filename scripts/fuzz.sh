#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly from its
# committed corpus (a bounded number of runs). Any crash, leak or hang fails.
# Inputs may reach 64 KiB from the first run (no slow length ramp), so long
# lines and bodies that span many reads are tried, not only short ones; the
# stream targets, the chunk reader and the acceptance judges get a dictionary
# of SSE framing and chunk field names; redaction gets key names and token prefixes.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-100000}
max_len=65536
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for exe in build/fuzz/fuzz-*; do
  name=${exe##*/fuzz-}
  corpus=tests/fuzz/corpus/$name
  options=()
  case $name in
    sse_validator|stream_translator|stream_chunk|acceptance_judges) options+=(-dict=tests/fuzz/dict/sse.dict) ;;
    runtime_archive) options+=(-dict=tests/fuzz/dict/zip.dict) ;;
    redaction) options+=(-dict=tests/fuzz/dict/redaction.dict) ;;
  esac
  mkdir -p "$work/$name"
  echo "fuzz-$name: $runs runs"
  if "$exe" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -max_len=$max_len -len_control=0 "${options[@]}" \
      -artifact_prefix="$work/" "$work/$name" "$corpus" >"$work/$name.log" 2>&1; then
    grep -E '^Done ' "$work/$name.log" || true
    # The longest input the run produced ("L: n/max" of libFuzzer's progress lines).
    longest=$(grep -oE ' L: [0-9]+/' "$work/$name.log" | tr -dc '0-9\n' | sort -n | tail -n 1)
    echo "fuzz-$name: longest new input ${longest:-0} bytes (at most $max_len)"
  else
    tail -n 60 "$work/$name.log"
    echo "fuzz-$name failed"
    exit 1
  fi
done
