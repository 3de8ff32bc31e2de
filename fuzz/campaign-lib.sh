# What the two fuzzing campaigns (fuzz/campaign.sh over the module's host
# builds, fuzz/tools/campaign.sh over the tool's targets) share: the options
# both take, the build, and the figures read from libFuzzer's logs and from
# corpus folders. Sourced by them, not run.
#
# The options every campaign takes:
#   --build DIR     build directory of the project (default build-fuzz)
#   --out DIR       where the corpus, artifacts and logs go (default: a folder in the build directory)
#   --time SECONDS  fuzzing time of each job (default 600)
#   --coverage      also report line coverage (profile-instrumented builds)
#   --fold          copy the inputs the merge added into the checked-in corpus
#
# The variables it sets are read by the campaign that sources it.
# shellcheck shell=bash disable=SC2034

# The defaults, for the project at `$1`.
campaign_defaults() {
  root=$1
  build=$root/build-fuzz
  out=
  seconds=600
  coverage=OFF
  fold=no
}

# Reads the command line: the options above, and those of the campaign
# itself, which it reads in a function `campaign_option` of its own: called
# with the arguments left, it sets `campaign_taken` to the number of them the
# option takes (0: not one of its options). Any other argument ends the run
# with status 2.
campaign_parse() {
  while (($#)); do
    case $1 in
      --build) build=$(realpath -m "$2"); shift 2 ;;
      --out) out=$(realpath -m "$2"); shift 2 ;;
      --time) seconds=$2; shift 2 ;;
      --coverage) coverage=ON; shift ;;
      --fold) fold=yes; shift ;;
      *)
        campaign_taken=0
        campaign_option "$@"
        if ((campaign_taken == 0)); then
          echo "unknown argument $1" >&2
          exit 2
        fi
        shift "$campaign_taken" ;;
    esac
  done
}

# Configures the build directory (with the profile-instrumented targets when
# --coverage is given) and builds the targets named; arguments after `--`
# go to the build tool.
campaign_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_FUZZ_COVERAGE="$coverage" >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

# The number of inputs in a corpus folder, and their bytes.
count_inputs() { find "$1" -type f | wc -l; }
input_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

# The inputs run by the jobs whose logs are given: the sum of each job's
# final statistics (a job that ended without them counts none).
executed_units() {
  local runs=0 log n
  for log in "$@"; do
    [[ -e $log ]] || continue
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    runs=$((runs + ${n:-0}))
  done
  echo "$runs"
}

# Copies the inputs of the merged folder `$1` that the checked-in corpus `$2`
# lacks into it; an input it holds is never overwritten.
fold_into() { cp -n "$1"/* "$2/"; }

# Runs the profile-instrumented target `$1` once over every input of `$2`
# (further arguments go to it) and merges the profiles into `$3`/merged.profdata;
# its output goes to `$3`/cov.log.
profile_corpus() {
  local target=$1 corpus=$2 dir=$3
  shift 3
  rm -rf "$dir/profiles"
  mkdir -p "$dir/profiles"
  LLVM_PROFILE_FILE="$dir/profiles/%p.profraw" "$target" -runs=0 "$@" "$corpus" >"$dir/cov.log" 2>&1
  llvm-profdata-14 merge -sparse "$dir"/profiles/*.profraw -o "$dir/merged.profdata"
}
