#!/usr/bin/env bash
# fuzz_briefly.sh FUZZER CORPUS WORKDIR [OPTION...]: a few seconds of fuzzing
# from the checked-in corpus. New inputs go to WORKDIR/new, never into
# CORPUS; a crash, a sanitizer report, a failed check or a time-out fails the
# test. The OPTIONs go to libFuzzer after the defaults (a later one wins).
set -euo pipefail
fuzzer=$1 corpus=$2 work=$3
shift 3
rm -rf "$work"
mkdir -p "$work/new"
log=$work/fuzz.log
status=0
"$fuzzer" -seed=1 -runs=100000 -max_total_time=10 -timeout=5 -max_len=20000 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$@" "$work/new" "$corpus" >"$log" 2>&1 || status=$?
grep -E '^(stat::|Done|INFO: seed corpus)' "$log" || true
if ((status != 0)); then
  tail -n 60 "$log"
  echo "the fuzzer failed with status $status; reproducer in $work" >&2
  exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
seeds=$(find "$corpus" -type f | wc -l)
if [[ -z $runs ]] || ((runs <= seeds)); then
  echo "the fuzzer executed ${runs:-no} inputs for $seeds seeds" >&2
  exit 1
fi
echo "$runs executions, no finding"
