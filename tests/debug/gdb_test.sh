#!/usr/bin/env bash
# Source-level debugging of the module where a platform runs it: the debug
# flavour's image inserted before permanent memory (listed a priori, so that
# it executes in place at the address `fv insert` prepared it for), the
# platform booted under QEMU stopped at reset with its gdb stub on a free
# port of 127.0.0.1, and gdb given the symbols file at that address. Passes
# when gdb stops at a breakpoint set by the function's name where the
# symbols file alone puts it (the same file and line, the image's address
# plus the function's), and lists that line of the source.
#
# gdb_test.sh ZELK IMAGE SYMBOLS PRODUCER CONSUMER CODE_FD VARS_FD SOURCE_DIR WORKDIR QEMU_PROGRAM SECURE GDB_ARCH
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../qemu/test_peims.sh"

zelk=$1 image=$2 symbols=$3 producer=$4 consumer=$5 code=$6 vars=$7 source=$8 work=$9
qemu_program=${10} secure=${11} gdb_arch=${12}
function=WylKivGetZelkEntry

fail() { echo "FAIL: $*" >&2; exit 1; }
for program in "$qemu_program" gdb python3; do
  command -v "$program" >/dev/null || fail "$program not found (scripts/setup.sh installs it)"
done
for f in "$code" "$vars"; do [[ -f $f ]] || fail "$f not found: install ovmf-ia32 and ovmf (scripts/setup.sh)"; done

rm -rf "$work"
mkdir -p "$work"
cd "$work"

# Where the symbols file alone puts the breakpoint (its image base is 0).
offline=$(gdb -batch -nx -ex "break $function" "$symbols" 2>&1)
if [[ ! $offline =~ Breakpoint\ 1\ at\ (0x[0-9a-f]+):\ file\ ([^,]+),\ line\ ([0-9]+)\. ]]; then
  fail "gdb finds no $function in $symbols: $offline"
fi
offset=${BASH_REMATCH[1]} file=${BASH_REMATCH[2]} line=${BASH_REMATCH[3]}
echo "symbols: $function breaks at image+$offset, $file:$line"

# The dispatch order of the before-memory boot: producer, module, consumer.
insert_test_peims "$zelk" "$code" "$image" "$producer" "$consumer" apriori
placed=$(sed -n 's/^  module.ffs: .* image at \(0x[0-9A-Fa-f]*\)$/\1/p' insert.txt)
[[ -n $placed ]] || fail "fv insert reported no address for the module: $(cat insert.txt)"
cp "$vars" vars.fd
echo "fv insert: the module's image at $placed"

qemu_machine "$secure"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
timeout --kill-after=5 150 "$qemu_program" "${machine[@]}" -S -gdb "tcp:127.0.0.1:$port" </dev/null >qemu.log 2>&1 &
qemu_pid=$!
trap 'kill "$qemu_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  python3 -c "import socket, sys; socket.create_connection(('127.0.0.1', $port), 1).close()" 2>/dev/null && break
  kill -0 "$qemu_pid" 2>/dev/null || fail "QEMU ended before its gdb stub listened: $(cat qemu.log)"
  sleep 0.1
done

timeout 120 gdb -batch -nx \
  -ex "set architecture $gdb_arch" \
  -ex "target remote 127.0.0.1:$port" \
  -ex "add-symbol-file $symbols -o $placed" \
  -ex "directory $source" \
  -ex "break $function" \
  -ex "continue" \
  -ex 'printf "stopped at pc 0x%lx\n", $pc' \
  -ex "info source" \
  -ex "list $line,$line" \
  -ex "kill" >gdb.log 2>&1 || true
cat gdb.log

expected_pc=$(printf '0x%x' $((placed + offset)))
grep -qE "^Breakpoint 1, (0x[0-9a-f]+ in )?$function \(.*\) at $file:$line\$" gdb.log ||
  fail "gdb did not stop in $function at $file:$line"
grep -qxF "stopped at pc $expected_pc" gdb.log || fail "gdb stopped elsewhere than $expected_pc (image $placed + $offset)"
grep -qxF "Current source file is $file" gdb.log || fail "gdb names no source file $file"
text=$(sed -n "${line}p" "$source/$file")
grep -qF "$line	$text" gdb.log || fail "gdb does not list line $line of $file: $text"
echo "PASS: gdb stopped in $function at $file:$line, pc $expected_pc, the image placed at $placed"
