#!/usr/bin/env bash
# Runs each fuzz target for SECONDS, starting from its corpus in the repository (corpus/TARGET,
# kept minimised) and from every input that ever made it fail (failed/TARGET, which stay).
# New inputs go to a scratch copy, never into the repository, unless --keep is given: then the
# corpus is merged with what the run found and minimised in place (libFuzzer's -merge=1), so
# that a long run leaves what it found to the short runs of CI.
#
#   run.sh BUILD_DIR SECONDS [--keep]
#
# A target that fails leaves its input beside BUILD_DIR's fuzz targets; put it in
# failed/TARGET once the fault is mended.
set -euo pipefail
build=$1
seconds=$2
keep=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in command_tail canonical_name fit_rule prologue; do
  fuzzer=$build/tests/fuzz/${target}_fuzz
  [ -x "$fuzzer" ] || { echo "$fuzzer was not built"; exit 1; }
  mkdir -p "$scratch/$target"
  cp "$here/corpus/$target"/* "$scratch/$target/"
  seeds=("$scratch/$target")
  [ -d "$here/failed/$target" ] && seeds+=("$here/failed/$target")
  echo "== $target, ${seconds}s"
  status=0
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$scratch/$target-" "${seeds[@]}" >"$scratch/$target.log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|==|SUMMARY|ERROR)|Done ' "$scratch/$target.log" || true
  if ls "$scratch/$target"-* >/dev/null 2>&1; then
    echo "$target: a failing input was found:" "$scratch/$target"-*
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
  if [ "$keep" = --keep ]; then
    mkdir "$scratch/$target.merged"
    "$fuzzer" -merge=1 "$scratch/$target.merged" "$here/corpus/$target" "$scratch/$target" \
      >"$scratch/$target.merge.log" 2>&1 || { tail -n 20 "$scratch/$target.merge.log"; exit 1; }
    rm -f "$here/corpus/$target"/*
    cp "$scratch/$target.merged"/* "$here/corpus/$target/"
    echo "$target: the corpus now holds $(ls "$here/corpus/$target" | wc -l) inputs"
  fi
done
