#!/usr/bin/env bash
# The module in a real PEI phase. Packages the module and the two test PEIMs
# with `zelk ffs`, inserts them with `zelk fv insert` into a copy of the
# platform image, boots it under qemu-system-i386 with a time bound and
# passes only on the consumer's pass code and on the module's trace messages
# in the debug-console log (checked by zelk_qemu_logcheck).
#
# boot_test.sh ZELK MODULE MODULE_MAP PRODUCER CONSUMER LOGCHECK TRACE_TEMPLATE CODE_FD VARS_FD WORKDIR TIMEOUT_S
#              [QEMU_PROGRAM [SECURE [HOW [UNREBASE]]]]
# QEMU_PROGRAM defaults to qemu-system-i386; SECURE (default 1) boots with
# SMM and secure flash, as a platform image built for them needs; 0 boots
# a platform image without them (the 4 MB image with X64 DXE behind its
# IA-32 PEI, under qemu-system-x86_64).
# HOW is how the module runs:
#   loaded     (default) after permanent memory, from the copy the PEI
#              Foundation loads: the producer waits for permanent memory;
#   in-place   before permanent memory, where the volume holds it: the three
#              PEIMs are listed in the volume's PEI a priori file
#              (`fv insert --apriori`), and the address the consumer finds the
#              module's image at must be the one `fv insert` prepared it for;
#   unrebased  as in-place, but the module's file put back unprepared by the
#              program UNREBASE: the boot must not reach the pass verdict.
set -euo pipefail

zelk=$1 module=$2 map=$3 producer=$4 consumer=$5 logcheck=$6 template=$7 code=$8 vars=$9 work=${10} timeout_s=${11}
qemu_program=${12:-qemu-system-i386} secure=${13:-1} how=${14:-loaded} unrebase=${15:-}

source "$(dirname "${BASH_SOURCE[0]}")/test_peims.sh"

qemu=$(command -v "$qemu_program" || true)
if [[ -z $qemu ]]; then
  echo "$qemu_program not found: install the Debian package qemu-system-x86" >&2
  exit 1
fi
for f in "$code" "$vars"; do
  if [[ ! -f $f ]]; then
    echo "$f not found: install the Debian packages ovmf-ia32 and ovmf (scripts/setup.sh)" >&2
    exit 1
  fi
done
qemu_machine "$secure"

rm -rf "$work"
mkdir -p "$work"
cd "$work"

case $how in
  loaded) insert_test_peims "$zelk" "$code" "$module" "$producer" "$consumer" loaded ;;
  in-place|unrebased) insert_test_peims "$zelk" "$code" "$module" "$producer" "$consumer" apriori ;;
  *) echo "HOW is loaded, in-place or unrebased, not $how" >&2; exit 2 ;;
esac
cat insert.txt
"$zelk" fv list platform.fd | grep -E 'ZelkLumPei|ZelkQemu|PEI apriori'
if [[ $how == in-place ]]; then
  # An independent reader of firmware images must find nothing to report in
  # the volume with the new a priori file.
  if ! command -v UEFIExtract >/dev/null; then
    echo "UEFIExtract not found: install the Debian package uefitool-cli (scripts/setup.sh)" >&2
    exit 1
  fi
  UEFIExtract platform.fd report >uefiextract.txt 2>&1 || true
  if [[ -s uefiextract.txt ]] || [[ ! -s platform.fd.report.txt ]]; then
    echo "FAIL: UEFIExtract reports on the image fv insert wrote:" >&2
    cat uefiextract.txt >&2
    exit 1
  fi
  echo "UEFIExtract: nothing to report ($(grep -c '^ File' platform.fd.report.txt) files)"
fi
if [[ $how == unrebased ]]; then
  "$unrebase" platform.fd module.ffs unrebased.fd
  mv unrebased.fd platform.fd
fi
cp "$vars" vars.fd

start=$(date +%s.%N)
set +e
timeout --kill-after=5 "$timeout_s" "$qemu" "${machine[@]}" </dev/null
status=$?
set -e
end=$(date +%s.%N)

echo "--- debug console (first and last lines) ---"
head -n 12 debugcon.log || true
echo "..."
tail -n 6 debugcon.log || true
echo "---"
awk -v s="$start" -v e="$end" -v st="$status" 'BEGIN { printf "boot to verdict: %.2f s (QEMU exit status %d)\n", e - s, st }'
kind=PE32
if [[ $(head -c 2 "$module") == VZ ]]; then kind=TE; fi
echo "module firmware file: $(stat -c %s module.ffs) bytes ($kind image $(stat -c %s "$module") bytes)"

if [[ $how == unrebased ]]; then
  # The boot must reach the PEIMs (the producer's PPI is installed) and
  # then fail: no pass verdict.
  if ! grep -q '^ZelkQemuProducer: debug-print PPI installed' debugcon.log; then
    echo "FAIL: the boot did not reach the inserted PEIMs" >&2
    exit 1
  fi
  if ((status == 33)) || grep -q '^ZelkQemuConsumer: PASS' debugcon.log; then
    echo "FAIL: the unprepared module passed in place" >&2
    exit 1
  fi
  echo "PASS: the unprepared module did not pass (QEMU exit status $status)"
  exit 0
fi

case $status in
  33) ;;
  35) echo "FAIL: the consumer reported a failure" >&2; exit 1 ;;
  124|137) echo "FAIL: no verdict within ${timeout_s} s" >&2; exit 1 ;;
  *) echo "FAIL: QEMU ended with status $status, not the consumer's pass code 33" >&2; exit 1 ;;
esac
"$logcheck" debugcon.log "$template"

placed=$(sed -n 's/^  module.ffs: .* image at \(0x[0-9A-Fa-f]*\)$/\1/p' insert.txt)
if [[ $how == in-place ]]; then
  # The consumer found the table in a volume's PEIM image prepared for this
  # address: it must be the module's, where fv insert put it.
  found=$(sed -n 's/^ZelkQemuConsumer: ZelkServicePpi at .* lies in the .* prepared for \([0-9a-f]*\)$/\1/p' debugcon.log)
  if [[ -z $found || -z $placed ]] || ((0x$found != placed)); then
    echo "FAIL: the consumer found the module's image prepared for 0x${found:-?}, fv insert placed it at ${placed:-?}" >&2
    exit 1
  fi
  members=$(sed -n 's/^ZelkQemuConsumer: call [0-9]*: \([A-Za-z0-9]*\) at \([0-9a-f]*\), inside .*/\1=0x\2/p' debugcon.log |
            sort -u | tr '\n' ' ')
  printf 'module image: placed at 0x%X by fv insert and run there before permanent memory\n' "$placed"
  sed -n 's/^ZelkQemuConsumer: \(ZelkServicePpi at .* lies in .*\)/\1/p' debugcon.log
  echo "members called: $members"
  echo "PASS"
  exit 0
fi

# Where the module ran: the table's address less its offset in the image,
# against the address the image was prepared for in its volume.
table=$(sed -n 's/^ZelkQemuConsumer: ZelkServicePpi at \([0-9a-f]*\) .*/\1/p' debugcon.log | head -n 1)
rva=$(awk '$2 == "_ZelkServicePpi" { print $3; exit }' "$map")
if [[ -n $table && -n $rva && -n $placed ]]; then
  ran=$((0x$table - 0x$rva))
  if ((ran == placed)); then where="in place, where the volume holds it"; else where="from a copy the PEI core loaded and relocated"; fi
  printf 'module image: prepared for 0x%X in its volume, ran at 0x%X (%s)\n' "$placed" "$ran" "$where"
fi
echo "PASS"
