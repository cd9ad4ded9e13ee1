#!/usr/bin/env bash
# The tests whose outcome hangs on timing or on signals, repeated with every process of theirs
# pinned to one CPU: there a test and the runs it starts take turns, as on a busy or a small
# machine, and a test that only passes when they run side by side fails.
#
#   repeat_pinned.sh BUILD_DIR ROUNDS [CPU]
#
# CPU is one of those this process may use (the first of them by default). Each round runs
# every such test once; the first round that fails ends the script with its output.
set -euo pipefail
build=$1
rounds=$2
cpu=${3:-$(taskset -cp $$ | sed -E 's/.*: *([0-9]+).*/\1/')}

timed=(
  'Terminal.*'
  'Console.ABreak*' 'Console.AFailureWhileClosingAfterABreak*'
  'Console.AClosedPipeOnStandardOutputDoesNotStopTheMend'
  'Copy.APipeOrAFifoAsTheSourceIsReadToItsEnd' 'KernelCopy.ABreak*' 'Splice.ABreak*'
  'Preallocation.ABreak*' 'Preallocation.ARunKilled*'
  'SameName.ATemporaryFileLockedByAnotherRunIsLeftToIt' 'SameName.ParallelRunsInOneDirectoryNeverCross'
  'SameName.AKilledRun*' 'SameName.NoOtherUser*' 'SameName.ABreak*'
  'SameNameReplacement.Killed*' 'SameNameReplacement.AFontReplacedDuringTheRunIsNotDeleted'
  'SameNameReplacement.AnotherUserPolling*' 'SameNameReplacement.ADirectorySwapped*'
  'Hosts.InterruptedCalls*'
  'FaultMatrix.KilledAtEverySystemCall*'
)
filter=$(IFS=:; echo "${timed[*]}")
log=$(mktemp)
trap 'rm -f "$log"' EXIT
start=$SECONDS
for ((round = 1; round <= rounds; round++)); do
  if ! taskset -c "$cpu" "$build/tests/charweld_tests" --gtest_filter="$filter" --gtest_brief=1 >"$log" 2>&1 ||
    ! taskset -c "$cpu" bash "$(dirname "$0")/fit_on_screen.sh" "$build/charweld" >>"$log" 2>&1; then
    cat "$log"
    echo "round $round of $rounds failed, pinned to CPU $cpu"
    exit 1
  fi
done
echo "$rounds rounds of the timed tests passed, pinned to CPU $cpu ($((SECONDS - start)) s)"
