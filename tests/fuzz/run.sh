#!/usr/bin/env bash
# Runs each fuzz target for SECONDS, starting from the seed corpus in the repository (new
# inputs go to a scratch copy, never into the repository). Usage: run.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in command_tail canonical_name fit_rule prologue; do
  mkdir -p "$scratch/$target"
  cp "$here/corpus/$target"/* "$scratch/$target/"
  echo "== $target, ${seconds}s"
  status=0
  "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$scratch/$target-" "$scratch/$target" >"$scratch/$target.log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|==|SUMMARY|ERROR)|Done ' "$scratch/$target.log" || true
  if ls "$scratch/$target"-* >/dev/null 2>&1; then
    echo "$target: a crashing input was found:" "$scratch/$target"-*
    cp "$scratch/$target"-* "$build/" 2>/dev/null || true
    exit 1
  fi
  # A fuzzer that ends badly without leaving an input (it could not start, a leak at its exit)
  # has not done its work either.
  if [ "$status" -ne 0 ]; then
    tail -n 20 "$scratch/$target.log"
    echo "$target: the fuzzer exited with status $status"
    exit 1
  fi
done
