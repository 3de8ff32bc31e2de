#!/usr/bin/env bash
# The integrators' test: builds two real platforms, OvmfPkgIa32 and
# OvmfPkgX64 of edk2-stable202508, with build/ZelkPkg in every form
# docs/platform.md offers, and boots each image in QEMU.
#
#   scripts/platform-test.sh EDK2_GIT_DIR [WORK_DIR]
#
# EDK2_GIT_DIR is an edk2 git directory (a bare mirror will do) that holds the
# tag edk2-stable202508; WORK_DIR (default build/platform-test) keeps the
# extracted tree and its BaseTools, built once and reused by later runs, and
# one workspace per machine. Every DSC and FDF line, rule and a priori line,
# the debug-print provider and the consumer's INF lines and code are taken
# from docs/platform.md (the blocks marked `<!-- platform-test: NAME -->`,
# scripts/platform_test.py); the sample producer from the package. The stock
# tree is never changed: each case writes its own DSC and FDF into the
# machine's workspace, which lies before the tree in the search path.
#
# Cases, per machine: DEBUG and RELEASE, each with the module as its PE32
# image (binary rule), TE by rule, the package's TE section, and listed a
# priori as PE32 and as TE. Every build runs under a file-size and a time
# limit. Each image boots with a consumer after permanent memory whose
# answers must equal the emulated module's on the same block and whose block
# must lie outside the temporary RAM; the a priori forms also run a consumer
# before memory that must find the PPI in place in the volume's image. In
# the DEBUG cases gdb breaks on a member by name at the address the
# platform's log gives for ZelkLumPei.efi. Prints a table; exit status 1 if
# any case fails. ZELK_PLATFORM_TEST_CASES, a regular expression, keeps only
# the cases whose "MACHINE TARGET FORM" it matches (a partial run).
set -uo pipefail

tag=edk2-stable202508
root=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: $0 EDK2_GIT_DIR [WORK_DIR]" >&2; exit 2; }
(($# >= 1 && $# <= 2)) || usage
git_dir=$(cd "$1" 2>/dev/null && pwd) || { echo "no directory $1" >&2; exit 2; }
work=${2:-$root/build/platform-test}
mkdir -p "$work" && work=$(cd "$work" && pwd)
edk2=$work/$tag
doc=$root/docs/platform.md
helper=$root/scripts/platform_test.py
# Limits of one build: no file beyond 512 MiB, at most 20 minutes.
build_file_limit_kb=$((512 * 1024))
build_seconds=1200
boot_seconds=120

say() { printf '%s\n' "$*" >&2; }
die() { say "platform-test: $*"; exit 1; }

# ---- what the builds need ----------------------------------------------------
bash "$root/scripts/setup.sh" nasm acpica-tools uuid-dev build-essential python3 qemu-system-x86 gdb git >&2 ||
  die "the packages the builds need are not installed"
python3 "$helper" check "$doc" >&2 || die "docs/platform.md lacks what the test builds"

# The project: the package, the symbols and the expected answers.
if [[ -f $root/build/CMakeCache.txt ]]; then
  cmake --build "$root/build" --parallel >"$work/project-build.log" 2>&1 || die "project build failed: $work/project-build.log"
else
  bash "$root/scripts/build.sh" >"$work/project-build.log" 2>&1 || die "project build failed: $work/project-build.log"
fi
package=$root/build/ZelkPkg
[[ -f $package/ZelkLumPei/ZelkLumPei.inf ]] || die "no $package"
declare -A expected=([IA32]=$root/build/tests/qemu/ZelkQemuData.c [X64]=$root/build/tests/qemu/ZelkQemuDataX64.c)
declare -A debug_dir=([IA32]=$package/ZelkLumPei/Debug [X64]=$package/ZelkLumPei/X64/Debug)

# ---- the stock tree and BaseTools, once ----------------------------------------
tree=$(git --git-dir="$git_dir" rev-parse --verify -q "$tag^{tree}") || die "$git_dir has no tag $tag"
if [[ $(cat "$edk2/.zelk-extracted" 2>/dev/null) != "$tree" ]]; then
  say "extracting $tag into $edk2"
  rm -rf "$edk2" "$work/git-index"
  mkdir -p "$edk2" "$work/git-index"
  # The submodules' objects are not in the mirror, nor a few large files:
  # the tree less every blob the mirror lacks, in a scratch repository that
  # borrows the mirror's objects (the mirror is only read).
  scratch=$work/git-index
  git init -q --bare "$scratch/repo"
  echo "$git_dir/objects" >"$scratch/repo/objects/info/alternates"
  export GIT_DIR=$scratch/repo GIT_INDEX_FILE=$scratch/index GIT_WORK_TREE=$edk2
  git read-tree "$tree" || die "git read-tree failed"
  git ls-files -s | awk '$1 != "160000" {print $2}' | git cat-file --batch-check | awk '$2 == "missing" {print $1}' \
    >"$scratch/missing"
  git ls-files -s | grep -F -f "$scratch/missing" | cut -f2 | git update-index --force-remove --stdin
  say "left out $(wc -l <"$scratch/missing") files whose objects are missing"
  git archive "$(git write-tree)" | tar -x -C "$edk2" || die "git archive failed"
  unset GIT_DIR GIT_INDEX_FILE GIT_WORK_TREE
  rm -rf "$scratch"
  # The include folders the DECs name inside the missing submodules.
  for dec in "$edk2"/*/*.dec; do
    awk '/^\[/ {inc = ($0 ~ /^\[Includes/)} inc && !/^\[/ {sub(/#.*/, ""); gsub(/[ \t\r]/, ""); if ($0 != "") print}' \
      "$dec" | while read -r p; do mkdir -p "$(dirname "$dec")/$p"; done
  done
  echo "$tree" >"$edk2/.zelk-extracted"
fi
if [[ ! -x $edk2/BaseTools/Source/C/bin/GenFw ]]; then
  say "building BaseTools (without BrotliCompress, whose sources are a submodule)"
  (ulimit -f "$build_file_limit_kb"
   timeout "$build_seconds" make -C "$edk2/BaseTools/Source/C" -j"$(nproc)" \
     APPLICATIONS="VfrCompile EfiRom GenFfs GenFv GenFw GenSec GenCrc32 LzmaCompress TianoCompress VolInfo DevicePath") \
    >"$work/basetools.log" 2>&1 || die "BaseTools build failed: $work/basetools.log"
fi

# ---- one case ------------------------------------------------------------------
# Result lines: machine target form build boot consumer inplace gdb, tab-separated.
results=$work/results.txt
: >"$results"

elapsed() { printf '%d.%d' $(($1 / 1000)) $(($1 % 1000 / 100)); }
now_ms() { date +%s%3N; }

# The QEMU machine for a platform image.
qemu_args() {
  local fd=$1 case_dir=$2
  echo -machine q35 -accel tcg -m 512 -drive "if=pflash,format=raw,unit=0,file=$fd" \
    -display none -nodefaults -no-reboot -serial none \
    -chardev "file,id=ovmf,path=$case_dir/platform.log" -device isa-debugcon,iobase=0x402,chardev=ovmf \
    -chardev "file,id=zelk,path=$case_dir/consumer.log" -device isa-debugcon,iobase=0x403,chardev=zelk \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04
}

run_case() {
  local machine=$1 target=$2 form=$3 ws=$4
  local platform qemu gdb_arch case_dir build_dir fd t0 status
  local build_t=- boot_t=- consumer=- inplace=- gdb=-
  case $machine in
    IA32) platform=OvmfPkgIa32 qemu=qemu-system-i386 gdb_arch=i386 build_dir=$ws/Build/OvmfIa32 ;;
    X64) platform=OvmfPkgX64 qemu=qemu-system-x86_64 gdb_arch=i386:x86-64 build_dir=$ws/Build/OvmfX64 ;;
  esac
  case_dir=$work/cases/$machine-$target-$form
  rm -rf "$case_dir" && mkdir -p "$case_dir"
  record() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$machine" "$target" "$form" "$1" "$boot_t" "$consumer" \
    "$inplace" "$gdb" >>"$results"; }

  if ! python3 "$helper" compose "$doc" --machine "$machine" --form "$form" --stock "$edk2" --workspace "$ws" \
      --consumer "$root/tests/qemu/platform/ZelkPlatformConsumer.c" --expected "${expected[$machine]}" \
      --source-root "$root" 2>"$case_dir/compose.log"; then
    record "FAIL (compose: $(head -1 "$case_dir/compose.log"))"
    return
  fi
  t0=$(now_ms)
  (cd "$ws" && ulimit -f "$build_file_limit_kb" &&
   WORKSPACE=$ws PACKAGES_PATH=$ws:$edk2 EDK_TOOLS_PATH=$edk2/BaseTools CONF_PATH=$ws/Conf PYTHON_COMMAND=python3 \
   PATH=$edk2/BaseTools/BinWrappers/PosixLike:$PATH \
   timeout --kill-after=10 "$build_seconds" build -p "OvmfPkg/$platform.dsc" -a "$machine" -t GCC -b "$target" \
     -n "$(( $(nproc) / 2 > 1 ? $(nproc) / 2 : 1 ))") >"$case_dir/build.log" 2>&1
  status=$?
  build_t=$(elapsed $(($(now_ms) - t0)))
  fd=$build_dir/${target}_GCC/FV/OVMF.fd
  if ((status != 0)) || [[ ! -f $fd ]]; then
    local why
    why="exit $status: $(grep -m1 -E ': error:|error [0-9A-F]{4,5}:' "$case_dir/build.log" | cut -c1-100)"
    ((status == 124)) && why="timed out after ${build_seconds}s"
    ((status == 153)) && why="a file reached the size limit"
    grep -q "File size limit exceeded" "$case_dir/build.log" && why="a file reached the size limit"
    record "FAIL ($why) ${build_t}s"
    return
  fi
  # A warning of the build's tools, or of the compiler about a source outside
  # the stock tree (the package's, docs/platform.md's, the test's). The stock
  # tree's own warnings do not count (its RELEASE build warns about
  # UefiHiiLib), nor gcc's note that it runs its link-time jobs serially.
  local warning
  warning=$(grep -E ': warning:|: warning [0-9A-F]{4}|^WARNING|^Warning' "$case_dir/build.log" |
    grep -v -e 'lto-wrapper: warning: using serial compilation' -e "^$edk2/" | head -1 | cut -c1-100)
  if [[ -n $warning ]]; then
    record "FAIL (warning: $warning) ${build_t}s"
    return
  fi
  cp "$fd" "$case_dir/platform.fd"
  # Images of other targets in the module's firmware file would show here.
  cp "$build_dir/${target}_GCC/FV/PEIFV.Fv.map" "$case_dir/" 2>/dev/null
  # The module's firmware file holds one image: the target's, and no other.
  local images
  images=$(python3 - "$build_dir/${target}_GCC/FV/Ffs/3E6A1B27-58C4-4D0F-A39E-7B2D61C0F845ZelkLumPei/3E6A1B27-58C4-4D0F-A39E-7B2D61C0F845.ffs" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
at, end, count = 24, int.from_bytes(data[20:23], "little"), 0
while at + 4 <= end:
    size = int.from_bytes(data[at:at + 3], "little")
    count += data[at + 3] in (0x10, 0x12)  # PE32, TE
    if size < 4:
        break
    at += (size + 3) & ~3
print(count)
PY
  )
  if [[ $images != 1 ]]; then
    record "FAIL (${images:-no} image sections in the module's firmware file) ${build_t}s"
    return
  fi

  t0=$(now_ms)
  # shellcheck disable=SC2046
  timeout --kill-after=5 "$boot_seconds" "$qemu" $(qemu_args "$case_dir/platform.fd" "$case_dir") </dev/null \
    >"$case_dir/qemu.log" 2>&1
  status=$?
  boot_t=$(elapsed $(($(now_ms) - t0)))
  local log=$case_dir/consumer.log
  local late_ok=0 early_ok=1
  grep -q "^ZelkPlatformConsumer(after memory): PASS" "$log" 2>/dev/null && ((status == 33)) && late_ok=1
  if [[ $form == apriori-* ]]; then
    early_ok=0
    grep -q "^ZelkPlatformConsumer(before memory): PASS" "$log" && early_ok=1
    grep -q "^ZelkPlatformConsumer(before memory): the PPI lies in place" "$log" && ((early_ok)) &&
      inplace="yes ($(sed -n 's/^ZelkPlatformConsumer(before memory): the PPI lies in place in the \([A-Z0-9]*\) image.*/\1/p' "$log"))"
  else
    grep -q "^ZelkPlatformConsumer(after memory): the PPI lies in no volume" "$log" && inplace="no (loaded)"
  fi
  local calls
  calls=$(sed -n 's/^ZelkPlatformConsumer(after memory): PASS (\([0-9]*\) calls.*/\1/p' "$log" 2>/dev/null)
  if ((late_ok && early_ok)); then
    consumer="ok ($calls calls$([[ $form == apriori-* ]] && echo ", before and after memory"))"
  else
    consumer="FAIL (exit $status: $(grep -m1 -E 'FAIL|MISMATCH' "$log" 2>/dev/null | cut -c1-80))"
  fi
  if [[ $target == DEBUG ]]; then
    gdb=$(gdb_case "$machine" "$form" "$case_dir" "$qemu" "$gdb_arch")
  fi
  record "ok ${build_t}s"
}

# gdb at the address the platform's log gives for ZelkLumPei.efi: prints
# "ok (FILE:LINE, Ns)" or the failure.
gdb_case() {
  local machine=$1 form=$2 case_dir=$3 qemu=$4 gdb_arch=$5
  local symbols=${debug_dir[$machine]}/ZelkLumPei.debug member=GetValueById
  local logged base offset file line t0 port pid
  logged=$(sed -n 's/.*Loading PEIM at 0x\([0-9A-Fa-f]*\) EntryPoint=0x[0-9A-Fa-f]* ZelkLumPei.efi.*/\1/p' \
    "$case_dir/platform.log" | tail -1)
  [[ -n $logged ]] && logged=0x$logged || { echo "FAIL (no 'Loading PEIM at ... ZelkLumPei.efi' in the log)"; return; }
  base=$logged
  if [[ $form == *te ]]; then
    # The log names the TE header; the symbols count from where its stripped headers would begin.
    local stripped
    stripped=$(python3 -c 'import sys; b = open(sys.argv[1], "rb").read(); print(b[4 + 6] | b[4 + 7] << 8)' \
      "${debug_dir[$machine]}/ZelkLumPei.sec")
    base=$(printf '0x%x' $((logged - stripped + 40)))
  fi
  local offline
  offline=$(gdb -batch -nx -ex "break $member" "$symbols" 2>&1)
  [[ $offline =~ Breakpoint\ 1\ at\ (0x[0-9a-f]+):\ file\ ([^,]+),\ line\ ([0-9]+)\. ]] ||
    { echo "FAIL (no $member in the symbols file)"; return; }
  offset=${BASH_REMATCH[1]} file=${BASH_REMATCH[2]} line=${BASH_REMATCH[3]}
  cp "$case_dir/platform.fd" "$case_dir/gdb.fd"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  t0=$(now_ms)
  # shellcheck disable=SC2046
  timeout --kill-after=5 "$boot_seconds" "$qemu" $(qemu_args "$case_dir/gdb.fd" "$case_dir/gdb") -S \
    -gdb "tcp:127.0.0.1:$port" </dev/null >"$case_dir/gdb-qemu.log" 2>&1 &
  pid=$!
  mkdir -p "$case_dir/gdb"
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1).close()" 2>/dev/null && break
    sleep 0.1
  done
  timeout 120 gdb -batch -nx -ex "set architecture $gdb_arch" -ex "target remote 127.0.0.1:$port" \
    -ex "add-symbol-file $symbols -o $base" -ex "break $member" -ex continue \
    -ex 'printf "stopped at pc 0x%lx\n", $pc' -ex "info source" -ex kill >"$case_dir/gdb.log" 2>&1
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  local t
  t=$(elapsed $(($(now_ms) - t0)))
  local pc
  pc=$(printf '0x%x' $((base + offset)))
  if grep -qE "^Breakpoint 1, (0x[0-9a-f]+ in )?$member \(.*\) at $file:$line\$" "$case_dir/gdb.log" &&
     grep -qxF "stopped at pc $pc" "$case_dir/gdb.log" && grep -qxF "Current source file is $file" "$case_dir/gdb.log"; then
    echo "ok ($member at $pc, $file:$line, ${t}s)"
  else
    echo "FAIL (no stop in $member at $pc, $file:$line; $case_dir/gdb.log)"
  fi
}

# ---- every case ------------------------------------------------------------------
forms=(pe32 te sec-te apriori-pe32 apriori-te)
machine_cases() {
  local machine=$1 ws=$work/ws-${1,,}
  mkdir -p "$ws/Conf"
  for f in build_rule tools_def target; do
    [[ -f $ws/Conf/$f.txt ]] || cp "$edk2/BaseTools/Conf/$f.template" "$ws/Conf/$f.txt"
  done
  # The package as an integrator copies it into the workspace.
  rm -rf "$ws/ZelkPkg" && cp -r "$package" "$ws/ZelkPkg"
  for target in DEBUG RELEASE; do
    for form in "${forms[@]}"; do
      [[ "$machine $target $form" =~ ${ZELK_PLATFORM_TEST_CASES:-.} ]] || continue
      say "$machine $target $form"
      run_case "$machine" "$target" "$form" "$ws"
    done
  done
}
machine_cases IA32 &
machine_cases X64 &
wait

# ---- the table ---------------------------------------------------------------------
printf '\n%-5s %-8s %-13s %-14s %-7s %-38s %-11s %s\n' machine target form "build (s)" "boot (s)" consumer "in place" gdb
failed=0
while IFS=$'\t' read -r m t f b boot c i g; do
  printf '%-5s %-8s %-13s %-14s %-7s %-38s %-11s %s\n' "$m" "$t" "$f" "$b" "$boot" "$c" "$i" "$g"
  [[ $b == ok* && $c == ok* && ( $f != apriori-* || $i == yes* ) && ( $t != DEBUG || $g == ok* ) ]] || failed=1
done < <(sort -s -k1,1 -k2,2 "$results")
rows=$(wc -l <"$results")
[[ -n ${ZELK_PLATFORM_TEST_CASES:-} ]] || ((rows == 2 * 2 * ${#forms[@]})) || failed=1
echo
if ((failed)); then
  echo "platform test: FAILED (logs in $work/cases)"
  exit 1
fi
echo "platform test: all $rows cases passed (logs in $work/cases)"
