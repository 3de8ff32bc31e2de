#!/usr/bin/env bash
# tool_seeds_current.sh GENERATOR ROOT WORKDIR [IA32-PLATFORM [X64-PLATFORM]]:
# the seed-* files of ROOT/fuzz/corpus-{fv,block,pack,image} are exactly what
# zelk_fuzz_tool_seeds writes (and examples/sample-block.json) and, when both
# installed platform images are there, what fuzz/tools/installed_seeds.py
# cuts from the IA-32 one and what the generator takes from both; so a
# change of an input format or of the fixtures cannot leave stale seeds
# behind. The seeds that hold the module image are compared byte for byte
# too: the build gives the same image every time.
set -euo pipefail
generator=$1 root=$2 work=$3 ia32=${4:-} x64=${5:-}
rm -rf "$work"
platforms=()
for p in "$ia32" "$x64"; do
  [[ -n $p && -e $p ]] && platforms+=("$p")
done
installed=no
((${#platforms[@]} == 2)) && command -v python3 >/dev/null && installed=yes
if [[ $installed == yes ]]; then
  "$generator" "$work" "${platforms[@]}"
  python3 "$root/fuzz/tools/installed_seeds.py" "$ia32" "$work/fv"
else
  "$generator" "$work"
fi
cp "$root/examples/sample-block.json" "$work/pack/seed-sample-block.json"
status=0
count=0
for target in fv block pack image; do
  corpus=$root/fuzz/corpus-$target
  for f in "$work/$target"/seed-*; do
    count=$((count + 1))
    name=$(basename "$f")
    if ! cmp -s "$f" "$corpus/$name"; then
      echo "stale or missing seed: corpus-$target/$name (regenerate with zelk_fuzz_tool_seeds)" >&2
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
