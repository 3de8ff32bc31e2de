#!/usr/bin/env bash
# The module in a real PEI phase. Packages the module and the two test PEIMs
# with `zelk ffs`, inserts them with `zelk fv insert` into a copy of the
# platform image, boots it under qemu-system-i386 with a time bound and
# passes only on the consumer's pass code and on the module's trace messages
# in the debug-console log (checked by zelk_qemu_logcheck).
#
# boot_test.sh ZELK MODULE MODULE_MAP PRODUCER CONSUMER LOGCHECK TRACE_TEMPLATE CODE_FD VARS_FD WORKDIR TIMEOUT_S
#              [QEMU_PROGRAM [SECURE]]
# QEMU_PROGRAM defaults to qemu-system-i386; SECURE (default 1) boots with
# SMM and secure flash, as a platform image built for them needs; 0 boots
# a platform image without them (the 4 MB image with X64 DXE behind its
# IA-32 PEI, under qemu-system-x86_64).
set -euo pipefail

zelk=$1 module=$2 map=$3 producer=$4 consumer=$5 logcheck=$6 template=$7 code=$8 vars=$9 work=${10} timeout_s=${11}
qemu_program=${12:-qemu-system-i386} secure=${13:-1}

# Dispatch order: the producer once permanent memory is installed (the HOB
# list does not move after that), the module once the debug-print PPI is
# there (so its entry messages are printed), the consumer once
# ZelkServicePpi is there.
memory_discovered_ppi=F894643D-C449-42D1-8EA8-85BDD8C65BDE
debug_print_ppi=8663E771-52F6-49FB-B345-DB93965E6CAB
zelk_service_ppi=7D725C4F-2A1D-4ADC-8F21-91E8AB9D9360
producer_guid=6B1F3C2D-0E4A-4F7B-9C21-5A8D3E6F1B02
consumer_guid=6B1F3C2D-0E4A-4F7B-9C21-5A8D3E6F1B03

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
if [[ $secure == 1 ]]; then
  machine=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on)
else
  machine=(-machine q35)
fi

rm -rf "$work"
mkdir -p "$work"
cd "$work"

"$zelk" ffs "$module" -o module.ffs --depex-ppi "$debug_print_ppi"
"$zelk" ffs "$producer" -o producer.ffs --guid "$producer_guid" --name ZelkQemuProducer \
  --depex-ppi "$memory_discovered_ppi"
"$zelk" ffs "$consumer" -o consumer.ffs --guid "$consumer_guid" --name ZelkQemuConsumer \
  --depex-ppi "$zelk_service_ppi"
"$zelk" fv insert "$code" producer.ffs module.ffs consumer.ffs -o platform.fd | tee insert.txt
"$zelk" fv list platform.fd | grep -E 'ZelkLumPei|ZelkQemu'
cp "$vars" vars.fd

start=$(date +%s.%N)
set +e
timeout --kill-after=5 "$timeout_s" "$qemu" \
  "${machine[@]}" -accel tcg -m 256 \
  -drive if=pflash,format=raw,unit=0,readonly=on,file=platform.fd \
  -drive if=pflash,format=raw,unit=1,file=vars.fd \
  -display none -nodefaults -no-reboot -serial file:serial.log \
  -chardev file,id=zelklog,path=debugcon.log -device isa-debugcon,iobase=0x403,chardev=zelklog \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null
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

case $status in
  33) ;;
  35) echo "FAIL: the consumer reported a failure" >&2; exit 1 ;;
  124|137) echo "FAIL: no verdict within ${timeout_s} s" >&2; exit 1 ;;
  *) echo "FAIL: QEMU ended with status $status, not the consumer's pass code 33" >&2; exit 1 ;;
esac
"$logcheck" debugcon.log "$template"

# Where the module ran: the table's address less its offset in the image,
# against the address the image was prepared for in its volume.
table=$(sed -n 's/^ZelkQemuConsumer: ZelkServicePpi at \([0-9a-f]*\) .*/\1/p' debugcon.log | head -n 1)
rva=$(awk '$2 == "_ZelkServicePpi" { print $3; exit }' "$map")
placed=$(sed -n 's/^  module.ffs: .* image at \(0x[0-9A-Fa-f]*\)$/\1/p' insert.txt)
if [[ -n $table && -n $rva && -n $placed ]]; then
  ran=$((0x$table - 0x$rva))
  if ((ran == placed)); then how="in place, where the volume holds it"; else how="from a copy the PEI core loaded and relocated"; fi
  printf 'module image: prepared for 0x%X in its volume, ran at 0x%X (%s)\n' "$placed" "$ran" "$how"
fi
echo "PASS"
