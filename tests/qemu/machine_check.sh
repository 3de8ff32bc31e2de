#!/usr/bin/env bash
# machine_check.sh ZELK IA32_IMAGE X64_IMAGE IA32_PEI_CODE X64_PEI_CODE WORKDIR
# `zelk fv insert` puts a module only into a PEI volume of its own machine:
# the X64 module into the platform image whose PEI runs in X64 and the IA-32
# module into the one whose PEI runs in IA-32; each the other way round is
# refused, naming both machines, and writes no output.
set -euo pipefail
zelk=$1 ia32=$2 x64=$3 ia32_code=$4 x64_code=$5 work=$6
for f in "$ia32_code" "$x64_code"; do
  if [[ ! -f $f ]]; then
    echo "$f not found: install the Debian packages ovmf-ia32 and ovmf (scripts/setup.sh)" >&2
    exit 1
  fi
done
rm -rf "$work"
mkdir -p "$work"
cd "$work"
"$zelk" ffs "$ia32" -o ia32.ffs >/dev/null
"$zelk" ffs "$x64" -o x64.ffs >/dev/null
fail=0
# module, platform image, expected machine of the module, of the volume; empty: accepted
while read -r module code want_module want_volume; do
  rm -f out.fd
  set +e
  "$zelk" fv insert "$code" "$module" -o out.fd >out.txt 2>err.txt
  status=$?
  set -e
  if [[ $want_module == - ]]; then
    if ((status != 0)) || [[ ! -f out.fd ]]; then
      echo "FAIL: $module into $code was refused: $(cat err.txt)" >&2
      fail=1
    else
      echo "ok: $module into $(basename "$code") accepted"
    fi
  else
    msg="an image for ${want_module//_/ }, but volume 1 holds images for ${want_volume//_/ }"
    if ((status == 0)) || [[ -f out.fd ]] || ! grep -qF "$msg" err.txt; then
      echo "FAIL: $module into $code: status $status, expected the refusal \"$msg\", got: $(cat err.txt)" >&2
      fail=1
    else
      echo "ok: $module into $(basename "$code") refused: $(cat err.txt)"
    fi
  fi
done <<LIST
x64.ffs $ia32_code X64_(0x8664) IA-32_(0x14C)
ia32.ffs $x64_code IA-32_(0x14C) X64_(0x8664)
x64.ffs $x64_code - -
ia32.ffs $ia32_code - -
LIST
exit $fail
