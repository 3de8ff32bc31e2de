#!/usr/bin/env bash
# A long fuzzing campaign: the host target in parallel jobs from the checked-in
# corpus, the corpus merged, then every input of the campaign replayed on the
# real image against the host build (with mutants until the replay count is
# reached). Prints its figures; exits non-zero on any finding.
#
#   fuzz/campaign.sh [--build DIR] [--out DIR] [--time SECONDS] [--workers N]
#                    [--replays N] [--coverage]
#
#   --build DIR     build directory of the project (default build-fuzz)
#   --out DIR       where the corpus, artifacts and logs go (default DIR/fuzz-campaign)
#   --time SECONDS  fuzzing time of each job (default 600)
#   --workers N     parallel fuzzing jobs and replay jobs (default: the cores)
#   --replays N     least number of replays on the image (default 100000)
#   --coverage      also report the line coverage of the module by the merged corpus
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
out=
seconds=600
workers=$(nproc)
replays=100000
coverage=OFF
while (($#)); do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --time) seconds=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --replays) replays=$2; shift 2 ;;
    --coverage) coverage=ON; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
out=${out:-$build/fuzz-campaign}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_FUZZ_COVERAGE=$coverage >/dev/null
cmake --build "$build" --target zelk_fuzz_host32 zelk_replay >/dev/null
host32=$build/fuzz/host32
fuzzer=$host32/zelk_fuzz

rm -rf "$out"
mkdir -p "$out/corpus" "$out/artifacts" "$out/logs" "$out/merged"
cp "$root"/fuzz/corpus/* "$out/corpus/"
seed_files=$(find "$out/corpus" -type f | wc -l)

echo "fuzzing: $workers jobs of $seconds s from $seed_files seeds"
(cd "$out/logs" &&
  "$fuzzer" -jobs="$workers" -workers="$workers" -max_total_time="$seconds" -timeout=5 -max_len=20000 \
    -rss_limit_mb=2048 -use_value_profile=1 -print_final_stats=1 -dict="$root/fuzz/zelk.dict" \
    -artifact_prefix="$out/artifacts/" "$out/corpus" >driver.log 2>&1) || true

executions=$(cat "$out"/logs/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
jobs_done=$(grep -l '^stat::number_of_executed_units' "$out"/logs/fuzz-*.log | wc -l)

# Findings, by what the sanitizers and the target's checks said.
logs=("$out"/logs/fuzz-*.log)
count() { cat "${logs[@]}" | grep -cE "$1" || true; }
reads=$(count 'READ of size|caused by a READ memory access')
writes=$(( $(count 'WRITE of size|caused by a WRITE memory access') + $(count 'the (block|HOB list) changed') ))
hangs=$(( $(count 'ERROR: libFuzzer: timeout') + $(count 'step bound exceeded') ))
statuses=$(count "is none of the module's three")
ubsan=$(count 'runtime error:')
others=$(count '^==== zelk fuzz:')
crashes=$(find "$out/artifacts" -name 'crash-*' | wc -l)
timeouts=$(find "$out/artifacts" -name 'timeout-*' | wc -l)
ooms=$(find "$out/artifacts" -name 'oom-*' | wc -l)

corpus_files=$(find "$out/corpus" -type f | wc -l)
corpus_bytes=$(du -sb "$out/corpus" | cut -f1)
"$fuzzer" -merge=1 -max_len=20000 "$out/merged" "$out/corpus" >"$out/logs/merge.log" 2>&1
merged_files=$(find "$out/merged" -type f | wc -l)
merged_bytes=$(du -sb "$out/merged" | cut -f1)

mutations=$(( (replays + corpus_files - 1) / corpus_files - 1 ))
((mutations < 0)) && mutations=0
echo "replaying $corpus_files inputs and $mutations mutants of each on the image"
replay_status=0
"$build/fuzz/zelk_replay" --jobs "$workers" --mutations "$mutations" --seed 1 --keep "$out/replay-findings" \
  "$out/corpus" >"$out/logs/replay.log" 2>"$out/logs/replay-findings.log" || replay_status=$?

echo
echo "== host target"
echo "executions $executions ($jobs_done jobs of $seconds s)"
echo "corpus $corpus_files inputs, $corpus_bytes bytes; merged $merged_files inputs, $merged_bytes bytes"
echo "crashes $crashes (artifacts), time-outs $timeouts, out-of-memory $ooms"
echo "out-of-bounds reads $reads"
echo "writes outside allowed memory $writes"
echo "hangs $hangs"
echo "statuses other than the module's three $statuses"
echo "undefined behaviour $ubsan"
echo "failed checks $others"
echo "== replay on the image"
cat "$out/logs/replay.log"
if [[ $coverage == ON ]]; then
  echo "== line coverage of the module by the merged corpus"
  LLVM_PROFILE_FILE="$out/cov.profraw" "$host32/zelk_fuzz_cov" -runs=0 "$out/merged" >"$out/logs/coverage.log" 2>&1
  llvm-profdata-14 merge -o "$out/cov.profdata" "$out/cov.profraw"
  llvm-cov-14 report "$host32/zelk_fuzz_cov" -instr-profile="$out/cov.profdata" "$root/pei" |
    awk '$1 ~ /\.(cpp|h)$|^TOTAL$/ {printf "%-36s lines %4s, missed %3s, line cover %7s, branch cover %7s\n", $1, $8, $9, $10, $13}'
fi
findings=$((crashes + timeouts + ooms + reads + writes + hangs + statuses + ubsan + others))
echo "findings $findings; artifacts in $out/artifacts, logs in $out/logs"
((findings == 0 && replay_status == 0))
