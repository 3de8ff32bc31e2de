#!/usr/bin/env bash
# A long fuzzing campaign of both host builds of the module, one width after
# the other: the 32-bit build (the IA-32 image's counterpart) and the 64-bit
# build (the X64 image's). For each: the host target in parallel jobs from
# the checked-in corpus, then every input of that width's campaign replayed
# on its image against its host build (with mutants until the replay count is
# reached). Then the new inputs of both are folded into the checked-in corpus
# (-merge=1 into a copy of it: the corpus keeps every input it had and gains
# those that reach code it does not). Prints its figures; exits non-zero on
# any finding.
#
#   fuzz/campaign.sh [--build DIR] [--out DIR] [--time SECONDS] [--workers N]
#                    [--replays N] [--widths "32 64"] [--coverage] [--fold]
#
#   --build DIR     build directory of the project (default build-fuzz)
#   --out DIR       where the corpus, artifacts and logs go (default DIR/fuzz-campaign)
#   --time SECONDS  fuzzing time of each job (default 600)
#   --workers N     parallel fuzzing jobs and replay jobs (default: the cores)
#   --replays N     least number of replays on each image (default 100000)
#   --widths LIST   the host builds to fuzz (default "32 64")
#   --coverage      also report the line coverage of the module by the folded
#                   corpus (the 32-bit build's profile-instrumented target)
#   --fold          copy the inputs the merge added into fuzz/corpus
set -euo pipefail
# shellcheck source=fuzz/campaign-lib.sh
source "$(dirname "$0")/campaign-lib.sh"
campaign_defaults "$(cd "$(dirname "$0")/.." && pwd)"
workers=$(nproc)
replays=100000
widths="32 64"
campaign_option() {
  case $1 in
    --workers) workers=$2; campaign_taken=2 ;;
    --replays) replays=$2; campaign_taken=2 ;;
    --widths) widths=$2; campaign_taken=2 ;;
  esac
}
campaign_parse "$@"
out=${out:-$build/fuzz-campaign}

targets=(zelk_replay)
for w in $widths; do targets+=("zelk_fuzz_host$w"); done
campaign_build "${targets[@]}"

rm -rf "$out"
mkdir -p "$out/merged"
# The merge starts from the checked-in corpus, so nothing it held is lost.
cp "$root"/fuzz/corpus/* "$out/merged/"
committed=$(count_inputs "$out/merged")

findings=0
replay_failed=0
for w in $widths; do
  host=$build/fuzz/host$w
  fuzzer=$host/zelk_fuzz
  if ((w == 32)); then
    image=(--image "$build/ZelkLumPei.efi" --map "$build/ZelkLumPei.map")
  else
    image=(--image "$build/ZelkLumPeiX64.efi" --map "$build/ZelkLumPeiX64.map")
  fi
  dir=$out/host$w
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/logs"
  cp "$root"/fuzz/corpus/* "$dir/corpus/"
  seed_files=$(count_inputs "$dir/corpus")

  echo "host$w: fuzzing $workers jobs of $seconds s from $seed_files inputs"
  (cd "$dir/logs" &&
    "$fuzzer" -jobs="$workers" -workers="$workers" -max_total_time="$seconds" -timeout=5 -max_len=20000 \
      -rss_limit_mb=2048 -use_value_profile=1 -print_final_stats=1 -dict="$root/fuzz/zelk.dict" \
      -artifact_prefix="$dir/artifacts/" "$dir/corpus" >driver.log 2>&1) || true

  executions=$(executed_units "$dir"/logs/fuzz-*.log)
  jobs_done=$(grep -l '^stat::number_of_executed_units' "$dir"/logs/fuzz-*.log | wc -l)

  # Findings, by what the sanitizers and the target's checks said.
  logs=("$dir"/logs/fuzz-*.log)
  count() { cat "${logs[@]}" | grep -cE "$1" || true; }
  reads=$(count 'READ of size|caused by a READ memory access')
  writes=$(( $(count 'WRITE of size|caused by a WRITE memory access') + $(count 'the (block|HOB list) changed') ))
  hangs=$(( $(count 'ERROR: libFuzzer: timeout') + $(count 'step bound exceeded') ))
  statuses=$(count "is none of the module's three")
  ubsan=$(count 'runtime error:')
  others=$(count '^==== zelk fuzz:')
  crashes=$(find "$dir/artifacts" -name 'crash-*' | wc -l)
  timeouts=$(find "$dir/artifacts" -name 'timeout-*' | wc -l)
  ooms=$(find "$dir/artifacts" -name 'oom-*' | wc -l)
  corpus_files=$(count_inputs "$dir/corpus")
  corpus_bytes=$(input_bytes "$dir/corpus")

  before=$(count_inputs "$out/merged")
  "$fuzzer" -merge=1 -max_len=20000 "$out/merged" "$dir/corpus" >"$dir/logs/merge.log" 2>&1
  added=$(( $(count_inputs "$out/merged") - before ))

  mutations=$(( (replays + corpus_files - 1) / corpus_files - 1 ))
  ((mutations < 0)) && mutations=0
  echo "host$w: replaying $corpus_files inputs and $mutations mutants of each on ${image[1]##*/}"
  replay_status=0
  "$build/fuzz/zelk_replay" "${image[@]}" --hostrun "$host/zelk_hostrun" --jobs "$workers" --mutations "$mutations" \
    --seed 1 --keep "$dir/replay-findings" "$dir/corpus" >"$dir/logs/replay.log" 2>"$dir/logs/replay-findings.log" ||
    replay_status=$?

  echo
  echo "== host$w target"
  echo "executions $executions ($jobs_done jobs of $seconds s)"
  echo "corpus $corpus_files inputs, $corpus_bytes bytes; the merge added $added inputs"
  echo "crashes $crashes (artifacts), time-outs $timeouts, out-of-memory $ooms"
  echo "out-of-bounds reads $reads"
  echo "writes outside allowed memory $writes"
  echo "hangs $hangs"
  echo "statuses other than the module's three $statuses"
  echo "undefined behaviour $ubsan"
  echo "failed checks $others"
  echo "== replay on ${image[1]##*/} against host$w"
  cat "$dir/logs/replay.log"
  echo
  findings=$((findings + crashes + timeouts + ooms + reads + writes + hangs + statuses + ubsan + others))
  ((replay_status == 0)) || replay_failed=1
done

merged_files=$(count_inputs "$out/merged")
merged_bytes=$(input_bytes "$out/merged")
echo "== corpus: $committed checked-in inputs, $merged_files after the merge ($merged_bytes bytes) in $out/merged"
if [[ $fold == yes ]]; then
  fold_into "$out/merged" "$root/fuzz/corpus"
  echo "folded into fuzz/corpus: $(count_inputs "$root/fuzz/corpus") inputs"
fi
if [[ $coverage == ON ]]; then
  host32=$build/fuzz/host32
  echo "== line coverage of the module by the merged corpus"
  profile_corpus "$host32/zelk_fuzz_cov" "$out/merged" "$out"
  llvm-cov-14 report "$host32/zelk_fuzz_cov" -instr-profile="$out/merged.profdata" "$root/pei" |
    awk '$1 ~ /\.(cpp|h)$|^TOTAL$/ {printf "%-36s lines %4s, missed %3s, line cover %7s, branch cover %7s\n", $1, $8, $9, $10, $13}'
fi
echo "findings $findings; artifacts and logs in $out/host*"
((findings == 0 && replay_failed == 0))
