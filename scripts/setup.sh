#!/usr/bin/env bash
# Installs what the build and the tests need, where it is missing (Debian, as root);
# with package names as arguments, those instead.
set -euo pipefail

default_packages=(cmake ninja-build clang-14 lld-14 llvm-14 g++ libgtest-dev libgmock-dev libbenchmark-dev
          libunicorn-dev libcli11-dev nlohmann-json3-dev libfmt-dev pkg-config liblzma-dev
          libclang-rt-14-dev lib32stdc++-12-dev libc6-dev-i386 qemu-system-x86 ovmf-ia32 ovmf uefitool-cli python3 gdb
          dpkg-dev binutils groff-base lintian)
if (($#)); then packages=("$@"); else packages=("${default_packages[@]}"); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "need root to install ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
