#!/usr/bin/env bash
# tool_seeds_current.sh GENERATOR ROOT WORKDIR [IMAGE]: the seed-* files of
# ROOT/fuzz/corpus-{fv,block,pack} are exactly what zelk_fuzz_tool_seeds
# writes (and examples/sample-block.json) and, when the installed platform IMAGE is there, what
# fuzz/tools/installed_seeds.py cuts from it; so a change of an input format
# or of the fixtures cannot leave stale seeds behind. The firmware seeds that
# hold the module image are compared byte for byte too: the build gives the
# same image every time.
set -euo pipefail
generator=$1 root=$2 work=$3 image=${4:-}
rm -rf "$work"
"$generator" "$work"
cp "$root/examples/sample-block.json" "$work/pack/seed-sample-block.json"
installed=no
if [[ -n $image && -e $image ]] && command -v python3 >/dev/null; then
  python3 "$root/fuzz/tools/installed_seeds.py" "$image" "$work/fv"
  installed=yes
fi
status=0
count=0
for target in fv block pack; do
  corpus=$root/fuzz/corpus-$target
  for f in "$work/$target"/seed-*; do
    count=$((count + 1))
    name=$(basename "$f")
    if ! cmp -s "$f" "$corpus/$name"; then
      echo "stale or missing seed: corpus-$target/$(basename "$f") (regenerate with zelk_fuzz_tool_seeds)" >&2
      status=1
    fi
  done
  for f in "$corpus"/seed-*; do
    name=$(basename "$f")
    if [[ ! -e $work/$target/$name ]] && ! [[ $name == seed-installed-* && $installed == no ]]; then
      echo "seed no longer generated: corpus-$target/$name" >&2
      status=1
    fi
  done
done
((status == 0)) && echo "$count seeds current"
exit $status
