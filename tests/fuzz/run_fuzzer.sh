#!/usr/bin/env bash
# Runs a fuzz target for a number of seconds from its seeds, keeping the inputs it finds new in
# WORK/corpus and any input that fails in WORK/findings. Its whole report goes to WORK/run.log;
# shown are its figures (the program's instrumented edges, and the last run's executions,
# coverage and corpus), or, when it fails, the whole report.
#   run_fuzzer.sh FUZZER SEEDS WORK SECONDS [LIBFUZZER OPTIONS...]
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work/corpus" "$work/findings"
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$work/findings/" "$@" \
  "$work/corpus" "$seeds" >"$work/run.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/run.log"
  echo "the fuzz target failed (status $status); its input is in $work/findings/"
  exit "$status"
fi
grep -E '^INFO: Loaded [0-9]+ modules|DONE|^stat::' "$work/run.log"
