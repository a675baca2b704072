#!/usr/bin/env bash
# The library as its users get it, from a configured library-only build
# (the install preset's): the Debian packages made by CPack, installed with
# dpkg into a scratch root (a copy of this machine's package database, so
# dependencies are checked as on the machine, without touching it), a
# consumer built against them through the CMake package and through
# pkg-config and run, the packages removed again; then nivor as a
# subproject of a parent whose install must hold none of nivor's files.
#   tests/package_test.sh <build dir> [work dir]
set -euo pipefail

build=$(realpath "$1")
source_dir=$(realpath "$(dirname "${BASH_SOURCE[0]}")/..")
work=${2:-$build/package-test}
rm -rf "$work"
mkdir -p "$work"

fail() {
  echo "package test: $*" >&2
  exit 1
}

# ---- the packages
(cd "$build" && cpack -G DEB -B "$work/debs" >/dev/null)
runtime=$(ls "$work"/debs/libnivor-thread0_*.deb)
dev=$(ls "$work"/debs/libnivor-thread-dev_*.deb)
version=$(dpkg-deb -f "$dev" Version)
dpkg-deb -f "$dev" Depends | grep -qx "libnivor-thread0 (= $version)" ||
  fail "libnivor-thread-dev must depend on libnivor-thread0 (= $version)"
dpkg-deb -f "$runtime" Depends | grep -q "libstdc++6" ||
  fail "libnivor-thread0 does not name its C++ runtime"
dpkg-deb -c "$runtime" | grep -q "usr/share/doc/nivor/LICENSE" || fail "the license is not packaged"
if dpkg-deb -c "$runtime" | grep -Eq "usr/include|\.so -> "; then
  fail "libnivor-thread0 holds development files"
fi

# ---- installed into a scratch root
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
touch "$root/var/lib/dpkg/available"
dpkg_root=(dpkg --root="$root" --force-not-root --force-script-chrootless --log=/dev/null)
if "${dpkg_root[@]}" -i "$dev" >"$work/dev-alone.log" 2>&1; then
  fail "libnivor-thread-dev installed without libnivor-thread0"
fi
"${dpkg_root[@]}" --purge libnivor-thread-dev >/dev/null 2>&1 || true
"${dpkg_root[@]}" -i "$runtime" "$dev" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "dpkg -i failed"; }
prefix=$root/usr

# A consumer through the CMake package.
cmake -S "$source_dir/tests/consumer" -B "$work/consumer" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH=$prefix/lib "$work/consumer/nivor_consumer"
# The same program through pkg-config, on a plain command line.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
grep -qx 'License: MIT' "$PKG_CONFIG_PATH/nivor-thread.pc" || fail "nivor-thread.pc does not name the license"
# shellcheck disable=SC2046 # the flags are words
c++ -std=c++17 -Wall -Wextra -Werror "$source_dir/tests/consumer/consumer.cpp" \
  $(pkg-config --cflags --libs nivor-thread) -o "$work/consumer_pkgconfig"
LD_LIBRARY_PATH=$(pkg-config --variable=libdir nivor-thread) "$work/consumer_pkgconfig"
unset PKG_CONFIG_PATH

# The versions a find_package call may ask for: before 1.0, the same minor
# version only (requested version, then whether the installed one fits).
version_file=$prefix/lib/cmake/nivor_thread/nivor_thread-config-version.cmake
major_minor=${version%.*}
next_minor=${major_minor%%.*}.$((${major_minor#*.} + 1))
cat >"$work/compatible.cmake" <<CMAKE
string(REPLACE "." ";" parts "\${PACKAGE_FIND_VERSION}.0.0")
list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
include("$version_file")
message("\${PACKAGE_VERSION_COMPATIBLE}")
CMAKE
while read -r requested expected; do
  got=$(cmake -DPACKAGE_FIND_VERSION="$requested" -P "$work/compatible.cmake" 2>&1)
  [[ $got == "$expected" ]] || fail "find_package(nivor_thread $requested) against $version: $got, not $expected"
done <<TABLE
$version TRUE
$major_minor TRUE
0.0.5 FALSE
$next_minor FALSE
1.0 FALSE
TABLE

# Removed again, leaving nothing behind.
"${dpkg_root[@]}" --purge libnivor-thread-dev libnivor-thread0 >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "dpkg --purge failed"; }
left=$(find "$prefix" -path '*nivor*' 2>/dev/null || true)
[[ -z $left ]] || fail "files left after removal: $left"

# ---- a subproject installs only its parent's files
cmake -S "$source_dir/tests/subproject" -B "$work/parent" -DCMAKE_BUILD_TYPE=Release \
  -DNIVOR_SOURCE_DIR="$source_dir" >/dev/null
cmake --build "$work/parent" --parallel 2 >/dev/null
cmake --install "$work/parent" --prefix "$work/parent-prefix" >/dev/null
installed=$(cd "$work/parent-prefix" && find . -type f -o -type l | sort)
[[ $installed == "./bin/nivor_parent" ]] || fail "the subproject installed more than its parent's program: $installed"
"$work/parent/nivor_parent"

echo "package test: packages built, installed, consumed and removed; the subproject installs nothing of nivor's"
