#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time from its seed corpus; fails on any crash or sanitizer report.
set -uo pipefail
cd "$(dirname "$0")/.."
dir=$1
secs=$2
fail=0
passed=0
for bin in "$dir"/fuzz/fuzz_*; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue  # skips the build's *_autogen folders
  name=$(basename "$bin")
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  if "$bin" -max_total_time="$secs" -max_len=8192 -rss_limit_mb=2048 -print_final_stats=0 "$work" \
      >"$work.log" 2>&1; then
    echo "fuzz $name: ok (${secs}s)"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED"
    tail -40 "$work.log"
    fail=$((fail + 1))
  fi
  rm -rf "$work" "$work.log"
done
echo "fuzz: $passed passed, $fail failed"
[ $fail -eq 0 ]
