#!/usr/bin/env bash
# seeds_current.sh GENERATOR CORPUS WORKDIR: the seed-* files of CORPUS are
# exactly what the seed generator writes, so that a change of the input
# format cannot leave stale seeds behind.
set -euo pipefail
generator=$1 corpus=$2 work=$3
rm -rf "$work"
"$generator" "$work"
status=0
for f in "$work"/seed-*; do
  name=$(basename "$f")
  if ! cmp -s "$f" "$corpus/$name"; then
    echo "stale or missing seed: $name (regenerate with: zelk_fuzz_seeds fuzz/corpus)" >&2
    status=1
  fi
done
for f in "$corpus"/seed-*; do
  [[ -e $work/$(basename "$f") ]] || { echo "seed no longer generated: $(basename "$f")" >&2; status=1; }
done
((status == 0)) && echo "$(ls "$work" | wc -l) seeds current"
exit $status
