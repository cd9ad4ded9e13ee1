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
  "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$scratch/$target-" "$scratch/$target" 2>&1 |
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|==|SUMMARY|ERROR)|Done ' || true
  if ls "$scratch/$target"-* >/dev/null 2>&1; then
    echo "$target: a crashing input was found:" "$scratch/$target"-*
    cp "$scratch/$target"-* "$build/" 2>/dev/null || true
    exit 1
  fi
done
