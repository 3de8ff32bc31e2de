#!/usr/bin/env bash
# Compiles the public headers the way platform code and the module's own code
# include them: as C99, C11, C++17 and C++20, for the host and for IA-32
# freestanding in the MSVC-style mode firmware is built in, after either the
# module's pei/pi headers or a platform's stand-in base headers, with every
# warning an error. Then checks that ZELK_STATIC_ASSERT really stops the
# compiler in C99 and C11 when a layout check fails.
#
# compile_headers.sh CLANG SOURCE_DIR
set -uo pipefail
clang=$1 src=$2
here=$src/tests/headers
includes=(-I "$src" -I "$src/pei/include" -I "$here")
warnings=(-Wall -Wextra -pedantic -Werror)
failures=0

run() {  # run NAME EXPECT(pass|fail) ARGS... ; for fail, the output must name the check
  local name=$1 expect=$2
  shift 2
  local out
  if out=$("$clang" "${warnings[@]}" "${includes[@]}" -fsyntax-only "$@" 2>&1); then
    if [[ $expect == pass ]]; then echo "ok    $name"; return; fi
    echo "FAIL  $name: compiled, but must not"
  else
    if [[ $expect != pass ]] && grep -q -- "$expect" <<<"$out"; then echo "ok    $name (refused: $expect)"; return; fi
    echo "FAIL  $name:"
    sed 's/^/      /' <<<"$out" | head -n 20
  fi
  failures=$((failures + 1))
}

targets=("host::" "ia32-msvc:--target=i686-pc-windows-msvc:-ffreestanding")
preludes=("pi:\"pei/pi/PiBase.h\"" "platform:\"PlatformBase.h\"")
languages=("c99:-x c -std=c99" "c11:-x c -std=c11" "c++17:-x c++ -std=c++17" "c++20:-x c++ -std=c++20")

for language in "${languages[@]}"; do
  lname=${language%%:*} lflags=${language#*:}
  for target in "${targets[@]}"; do
    tname=${target%%:*} rest=${target#*:}
    tflags=(${rest//:/ })
    for prelude in "${preludes[@]}"; do
      pname=${prelude%%:*} pfile=${prelude#*:}
      # shellcheck disable=SC2086
      run "headers $lname $tname after $pname" pass $lflags "${tflags[@]}" "-DZELK_PRELUDE=$pfile" "$here/UseHeaders.c"
    done
    # shellcheck disable=SC2086
    run "pei/pi after platform macros $lname $tname" pass $lflags "${tflags[@]}" "$here/PiHeaders.c"
  done
done

run "C99 layout check holds" pass -x c -std=c99 "$here/C99Assert.c"
run "C99 layout check fails" ZelkCheck_C99False -x c -std=c99 -DZELK_FALSE_CHECK "$here/C99Assert.c"
run "C11 layout check fails" "static_assert failed.*C99False" -x c -std=c11 -DZELK_FALSE_CHECK "$here/C99Assert.c"
run "C++17 layout check fails" "static_assert failed.*C99False" -x c++ -std=c++17 -DZELK_FALSE_CHECK "$here/C99Assert.c"

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
