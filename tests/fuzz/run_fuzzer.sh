#!/usr/bin/env bash
# Runs a fuzz target for a number of seconds from its seeds, keeping the inputs it finds new in
# WORK/corpus and any input that fails in WORK/findings; its last lines are its figures.
#   run_fuzzer.sh FUZZER SEEDS WORK SECONDS [LIBFUZZER OPTIONS...]
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work/corpus" "$work/findings"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$work/findings/" "$@" \
  "$work/corpus" "$seeds"
