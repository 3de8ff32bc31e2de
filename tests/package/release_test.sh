#!/usr/bin/env bash
# The release as a platform team takes it: installs the build into a scratch
# prefix, makes the packages with cpack, unpacks both (nothing is installed
# into the machine) and runs the installed tool. Fails with the first thing
# that is not as the release promises.
#
# release_test.sh BUILD_DIR WORK_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd) work=$2 version=$3

fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

# The installed tool runs the installed images, found from its own place.
# $1: the root the tool and its share/ lie under.
check_tool() {
  local root=$1 out
  out=$("$root/bin/zelk" --version)
  [[ $(head -n 1 <<<"$out") == "zelk $version" ]] || fail "$root/bin/zelk --version: $(head -n 1 <<<"$out")"
  # The same image as the build's: its size and CRC-32.
  local expected
  expected=$("$build/zelk" --version | sed -n "2s|$build/ZelkLumPei.efi|$root/share/zelk/ZelkLumPei.efi|p")
  [[ $(sed -n 2p <<<"$out") == "$expected" ]] || fail "$root/bin/zelk does not run the installed image: $out"
  grep -qxF "map     $root/share/zelk/ZelkLumPei.map: describes this image (its base, entry point and member table)" <<<"$out" || fail "installed map: $out"
  for mode in "" --x64; do
    out=$("$root/bin/zelk" demo $mode) || fail "$root/bin/zelk demo $mode ended with $?"
    [[ $(tail -n 1 <<<"$out") == "22 of 22 calls returned" ]] || fail "zelk demo $mode: $(tail -n 1 <<<"$out")"
  done
  echo "$root/bin/zelk: version $version, demo and demo --x64 on the installed images"
}

# The package folder: every file listed in SHA256SUMS with its sum, nothing
# missing from the list, and the same bytes as the build's package.
check_package() {
  local pkg=$1 listed present
  (cd "$pkg" && sha256sum --check --quiet SHA256SUMS) || fail "$pkg: SHA256SUMS does not match"
  listed=$(sed 's/^[0-9a-f]\{64\}  //' "$pkg/SHA256SUMS" | sort)
  present=$(cd "$pkg" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort)
  [[ $listed == "$present" ]] || fail "$pkg: SHA256SUMS lists $(wc -l <<<"$listed") files, the folder holds $(wc -l <<<"$present")"
  diff -r "$build/ZelkPkg" "$pkg" >/dev/null || fail "$pkg differs from $build/ZelkPkg"
  grep -qE "^  PACKAGE_VERSION += $version\$" "$pkg/ZelkPkg.dec" || fail "$pkg/ZelkPkg.dec: PACKAGE_VERSION is not $version"
  grep -qE "^  VERSION_STRING += $version\$" "$pkg/ZelkLumPei/ZelkLumPei.inf" || fail "the INF's VERSION_STRING is not $version"
  echo "$pkg: $(wc -l <<<"$listed") files, SHA256SUMS right, version $version"
}

# 1. cmake --install into a scratch prefix.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in bin/zelk share/zelk/ZelkLumPei.efi share/zelk/ZelkLumPei.map share/zelk/ZelkLumPei.te \
         share/zelk/ZelkLumPeiX64.efi share/zelk/ZelkLumPeiX64.map share/zelk/ZelkLumPeiX64.te \
         share/man/man1/zelk.1.gz share/doc/zelk/README.md share/doc/zelk/platform.md share/doc/zelk/zelk.md \
         share/doc/zelk/copyright share/doc/zelk/changelog.gz; do
  [[ -f $prefix/$f ]] || fail "cmake --install wrote no $f"
done
check_tool "$prefix"
check_package "$prefix/share/zelk/ZelkPkg"

# The man page: every command the installed tool lists, nested ones too,
# has its section, and groff reads the page without a warning.
man=$work/zelk.1
gzip -dc "$prefix/share/man/man1/zelk.1.gz" >"$man" || fail "share/man/man1/zelk.1.gz is not gzip"
commands() { "$prefix/bin/zelk" "$@" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p'; }
for c in $(commands); do
  grep -qxF ".SS \"zelk $c\"" "$man" || fail "the man page has no section for zelk $c"
  for s in $(commands "$c"); do
    grep -qxF ".SS \"zelk $c $s\"" "$man" || fail "the man page has no section for zelk $c $s"
  done
done
grep -qF "\"zelk $version\"" "$man" || fail "the man page does not carry version $version"
warnings=$(groff -man -Tutf8 -ww -z "$man" 2>&1) || fail "groff: $warnings"
[[ -z $warnings ]] || fail "groff warns: $warnings"
echo "man page: a section for each of $(commands | wc -l) commands and their subcommands"

# 2. cpack: the Debian package and the package archive, each with its checksum file.
packages=$work/packages
cpack --config "$build/CPackConfig.cmake" -B "$packages" >"$work/cpack.log" || { cat "$work/cpack.log"; fail "cpack"; }
deb=$packages/zelk_${version}_$(dpkg --print-architecture).deb
archive=$packages/ZelkPkg-$version.tar.gz
for f in "$deb" "$archive"; do
  [[ -f $f ]] || fail "cpack made no $(basename "$f"): $(ls "$packages")"
  (cd "$packages" && sha256sum --check --quiet "$(basename "$f").sha256") || fail "$f.sha256 does not match"
done

# The Debian package: its version, and a Depends entry for the package of
# every shared library the tool needs.
[[ $(dpkg-deb --field "$deb" Package) == zelk ]] || fail "package name"
[[ $(dpkg-deb --field "$deb" Version) == "$version" ]] || fail "package version $(dpkg-deb --field "$deb" Version)"
depends=$(dpkg-deb --field "$deb" Depends)
# The package names of Depends, one a line.
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
mkdir -p "$work/deb"
dpkg-deb --extract "$deb" "$work/deb"
needed=0
for lib in $(objdump -p "$work/deb/usr/bin/zelk" | awk '$1 == "NEEDED" { print $2 }'); do
  path=$(ldd "$work/deb/usr/bin/zelk" | awk -v l="$lib" '$1 == l { print $3 }')
  owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1) \
    || owner=$(dpkg -S "$path" | head -n 1 | cut -d: -f1)
  grep -qxF "$owner" <<<"$depends_names" || fail "$lib (package $owner) is not in Depends: $depends"
  needed=$((needed + 1))
done
((needed > 0)) || fail "no NEEDED library read from usr/bin/zelk"
echo "Debian package: $(basename "$deb"), the packages of the $needed libraries it needs in Depends: $depends"
check_tool "$work/deb/usr"
# Debian's own checks of a package: lintian reports no error and no warning.
command -v lintian >/dev/null || fail "lintian not found (scripts/setup.sh installs it)"
lintian_report=$(lintian --no-tag-display-limit "$deb" 2>&1 | { grep -E '^[EW]: ' || true; })
[[ -z $lintian_report ]] || fail "lintian: $lintian_report"
grep -qF "zelk ($version)" <(gzip -dc "$work/deb/usr/share/doc/zelk/changelog.gz") ||
  fail "the Debian changelog has no entry for $version"
echo "lintian: no error or warning"

# The archive: the folder ZelkPkg at its top.
mkdir -p "$work/archive"
tar -xzf "$archive" -C "$work/archive"
[[ $(ls "$work/archive") == ZelkPkg ]] || fail "the archive's top holds $(ls "$work/archive"), not ZelkPkg"
check_package "$work/archive/ZelkPkg"
echo PASS
