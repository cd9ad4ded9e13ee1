#!/usr/bin/env bash
# Runs each fuzz target for SECONDS, starting from its corpus in the repository (corpus/TARGET,
# kept minimised) and from every input that ever made it fail (failed/TARGET, which stay). The
# targets run side by side, one per CPU this process may use (nproc). New inputs go to a scratch
# copy, never into the repository, unless --keep is given: then the corpus is merged with what
# the run found and minimised in place (libFuzzer's -merge=1), so that a long run leaves what
# it found to the short runs of CI.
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
targets=(command_tail canonical_name fit_rule prologue)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fuzz() {
  local target=$1 fuzzer=$build/tests/fuzz/${1}_fuzz
  local seeds=("$scratch/$target")
  [ -d "$here/failed/$target" ] && seeds+=("$here/failed/$target")
  local status=0
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$scratch/$target-" "${seeds[@]}" >"$scratch/$target.log" 2>&1 || status=$?
  echo "$status" >"$scratch/$target.status"
}

for target in "${targets[@]}"; do
  [ -x "$build/tests/fuzz/${target}_fuzz" ] || { echo "$build/tests/fuzz/${target}_fuzz was not built"; exit 1; }
  mkdir -p "$scratch/$target"
  cp "$here/corpus/$target"/* "$scratch/$target/"
done
at_once=$(nproc)
echo "fuzzing ${targets[*]}, ${seconds}s each, $at_once at once"
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do
    wait -n
  done
  fuzz "$target" &
done
wait

failed=false
for target in "${targets[@]}"; do
  echo "== $target"
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|==|SUMMARY|ERROR)|Done ' "$scratch/$target.log" || true
  if ls "$scratch/$target"-* >/dev/null 2>&1; then
    echo "$target: a failing input was found:" "$scratch/$target"-*
    cp "$scratch/$target"-* "$build/" 2>/dev/null || true
    failed=true
    continue
  fi
  # A fuzzer that ends badly without leaving an input (it could not start, a leak at its exit)
  # has not done its work either.
  status=$(cat "$scratch/$target.status")
  if [ "$status" -ne 0 ]; then
    tail -n 20 "$scratch/$target.log"
    echo "$target: the fuzzer exited with status $status"
    failed=true
    continue
  fi
  if [ "$keep" = --keep ]; then
    mkdir "$scratch/$target.merged"
    "$build/tests/fuzz/${target}_fuzz" -merge=1 "$scratch/$target.merged" "$here/corpus/$target" "$scratch/$target" \
      >"$scratch/$target.merge.log" 2>&1 || { tail -n 20 "$scratch/$target.merge.log"; exit 1; }
    rm -f "$here/corpus/$target"/*
    cp "$scratch/$target.merged"/* "$here/corpus/$target/"
    echo "$target: the corpus now holds $(ls "$here/corpus/$target" | wc -l) inputs"
  fi
done
! $failed
