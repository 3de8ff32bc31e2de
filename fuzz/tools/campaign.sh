#!/usr/bin/env bash
# A long campaign of the tool fuzz targets (fuzz/tools): each target in
# parallel libFuzzer jobs from its checked-in corpus (fuzz/corpus-TARGET),
# the campaign's new inputs folded into a copy of that corpus
# (OUT/TARGET/merged: every checked-in input, and those campaign inputs that
# reach code it does not; --fold copies them into fuzz/corpus-TARGET), and
# with --coverage the line coverage of what the target reads by that merged
# corpus. Prints its figures; exits non-zero on any finding.
#
#   fuzz/tools/campaign.sh [--build DIR | --prebuilt DIR] [--out DIR] [--time SECONDS]
#                          [--jobs N] [--targets "fv block pack image"] [--coverage] [--fold]
#
#   --build DIR     build directory of the project (default build-fuzz), where
#                   the targets are built (DIR/fuzz/tools)
#   --out DIR       corpus, artifacts and logs (default BUILD/fuzz-tools-campaign)
#   --time SECONDS  fuzzing time of each job (default 600)
#   --jobs N        parallel jobs per target (default 2); the targets run
#                   one after the other
#   --coverage      also report line coverage (profile-instrumented builds)
#   --fold          copy the inputs the merge added into fuzz/corpus-TARGET
#   --prebuilt DIR  take the targets (and with --coverage the _cov ones) from
#                   DIR as they are; build nothing
set -euo pipefail
# shellcheck source=fuzz/campaign-lib.sh
source "$(dirname "$0")/../campaign-lib.sh"
campaign_defaults "$(cd "$(dirname "$0")/../.." && pwd)"
jobs=2
targets="fv block pack image"
prebuilt=
campaign_option() {
  case $1 in
    --prebuilt) prebuilt=$(realpath -m "$2"); campaign_taken=2 ;;
    --jobs) jobs=$2; campaign_taken=2 ;;
    --targets) targets=$2; campaign_taken=2 ;;
  esac
}
campaign_parse "$@"
out=${out:-$build/fuzz-tools-campaign}
if [[ -n $prebuilt ]]; then
  bin=$prebuilt
else
  campaign_build zelk_fuzz_tools -- -j4
  bin=$build/fuzz/tools
fi

# Per target: its dictionary and the longest input it is given.
declare -A dict=([fv]="" [block]="-dict=$root/fuzz/zelk.dict" [pack]="-dict=$root/fuzz/tools/pack.dict" [image]="")
declare -A maxlen=([fv]=262144 [block]=65536 [pack]=16384 [image]=65536)

findings=0
for t in $targets; do
  dir=$out/$t
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/merged" "$dir/artifacts" "$dir/logs" "$dir/tmp"
  export TMPDIR=$dir/tmp  # the firmware target's scratch directories
  cp "$root/fuzz/corpus-$t"/* "$dir/corpus/"
  start=$(count_inputs "$dir/corpus")
  (cd "$dir/logs" && "$bin/zelk_fuzz_$t" -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=2048 -max_len="${maxlen[$t]}" ${dict[$t]} -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/" "$dir/corpus" >/dev/null 2>&1) || true
  runs=$(executed_units "$dir"/logs/fuzz-*.log)
  artifacts=$(find "$dir/artifacts" -type f | wc -l)
  findings=$((findings + artifacts))
  ends=$(count_inputs "$dir/corpus")
  endbytes=$(input_bytes "$dir/corpus")
  # The merged corpus: the whole checked-in corpus, then whatever reaches
  # code it does not (edges only, not hit counts, so that it stays small
  # enough to check in). -merge=1 never removes an input of its first folder.
  cp "$root/fuzz/corpus-$t"/* "$dir/merged/"
  "$bin/zelk_fuzz_$t" -merge=1 -use_counters=0 -timeout=20 -rss_limit_mb=2048 "$dir/merged" "$dir/corpus" \
    >"$dir/merge.log" 2>&1
  merged=$(count_inputs "$dir/merged")
  mergedbytes=$(input_bytes "$dir/merged")
  echo "$t: $jobs jobs x ${seconds} s: $runs executions ($((runs / seconds)) /s), corpus $start -> $ends inputs" \
       "($endbytes bytes), merged $merged inputs ($mergedbytes bytes), findings $artifacts"
  if [[ $fold == yes ]]; then
    fold_into "$dir/merged" "$root/fuzz/corpus-$t"
  fi
  for a in "$dir"/artifacts/*; do
    [[ -e $a ]] && echo "  finding: $a ($(grep -h -m1 -E 'fuzz finding|ERROR: ' "$dir"/logs/fuzz-*.log | head -n 1))"
  done
  if [[ $coverage == ON ]]; then
    profile_corpus "$bin/zelk_fuzz_${t}_cov" "$dir/merged" "$dir" -rss_limit_mb=4096
    case $t in
      fv) only=("$root"/host/fv/*.cpp "$root"/host/zelk/FirmwareCommands.cpp) ;;
      block) only=("$root"/host/zelk/BlockAnalysis*.cpp) ;;
      pack) only=("$root"/host/zelk/BlockAnalysis*.cpp "$root"/host/zelk/PackCommand.cpp "$root"/host/zelk/JsonReader.cpp) ;;
      image) only=("$root"/host/format/PeImage.cpp "$root"/host/format/TeImage.cpp "$root"/host/zelk/TeCommand.cpp
                   "$root"/host/zelk/OutputFile.cpp "$root"/host/fv/Ffs.cpp) ;;
    esac
    llvm-cov-14 report "$bin/zelk_fuzz_${t}_cov" -instr-profile="$dir/merged.profdata" "${only[@]}" | tee "$dir/coverage.txt"
  fi
done
exit $((findings > 0))
