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
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-fuzz
out=
seconds=600
jobs=2
targets="fv block pack image"
coverage=OFF
fold=no
prebuilt=
while (($#)); do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --prebuilt) prebuilt=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --targets) targets=$2; shift 2 ;;
    --coverage) coverage=ON; shift ;;
    --fold) fold=yes; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
out=${out:-$build/fuzz-tools-campaign}
if [[ -n $prebuilt ]]; then
  bin=$prebuilt
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_FUZZ_COVERAGE=$coverage >/dev/null
  cmake --build "$build" --target zelk_fuzz_tools -- -j4 >/dev/null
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
  start=$(find "$dir/corpus" -type f | wc -l)
  (cd "$dir/logs" && "$bin/zelk_fuzz_$t" -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=2048 -max_len="${maxlen[$t]}" ${dict[$t]} -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/" "$dir/corpus" >/dev/null 2>&1) || true
  runs=0
  for log in "$dir"/logs/fuzz-*.log; do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    runs=$((runs + ${n:-0}))
  done
  artifacts=$(find "$dir/artifacts" -type f | wc -l)
  findings=$((findings + artifacts))
  ends=$(find "$dir/corpus" -type f | wc -l)
  endbytes=$(find "$dir/corpus" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  # The merged corpus: the whole checked-in corpus, then whatever reaches
  # code it does not (edges only, not hit counts, so that it stays small
  # enough to check in). -merge=1 never removes an input of its first folder.
  cp "$root/fuzz/corpus-$t"/* "$dir/merged/"
  "$bin/zelk_fuzz_$t" -merge=1 -use_counters=0 -timeout=20 -rss_limit_mb=2048 "$dir/merged" "$dir/corpus" \
    >"$dir/merge.log" 2>&1
  merged=$(find "$dir/merged" -type f | wc -l)
  mergedbytes=$(find "$dir/merged" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  echo "$t: $jobs jobs x ${seconds} s: $runs executions ($((runs / seconds)) /s), corpus $start -> $ends inputs" \
       "($endbytes bytes), merged $merged inputs ($mergedbytes bytes), findings $artifacts"
  if [[ $fold == yes ]]; then
    cp -n "$dir"/merged/* "$root/fuzz/corpus-$t/"
  fi
  for a in "$dir"/artifacts/*; do
    [[ -e $a ]] && echo "  finding: $a ($(grep -h -m1 -E 'fuzz finding|ERROR: ' "$dir"/logs/fuzz-*.log | head -n 1))"
  done
  if [[ $coverage == ON ]]; then
    rm -rf "$dir/profiles"
    mkdir -p "$dir/profiles"
    LLVM_PROFILE_FILE="$dir/profiles/%p.profraw" "$bin/zelk_fuzz_${t}_cov" -runs=0 -rss_limit_mb=4096 \
      "$dir/merged" >"$dir/cov.log" 2>&1
    llvm-profdata-14 merge -sparse "$dir"/profiles/*.profraw -o "$dir/merged.profdata"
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
