#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs a
# small outside program against it: with find_package (shared and static
# targets), with pkg-config (shared, static, and the header as strict C99
# and C++11), and checks the installed layout and the command.
#   consumer_test.sh BUILD_DIR VERSION
# Environment: CC, CXX, CMAKE (the project's tools), QTX_EXTRA_FLAGS (sanitizer
# flags of the build, which the consumer must link with too).
set -euo pipefail
# (grep without -q below: with pipefail, grep -q may end a pipeline early and
# fail it through SIGPIPE on the writer.)
build=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)
CC=${CC:-cc}
CXX=${CXX:-c++}
CMAKE=${CMAKE:-cmake}
read -r -a extra <<<"${QTX_EXTRA_FLAGS:-}"

work=$(mktemp -d "${TMPDIR:-/tmp}/qtx-consumer-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "consumer_test: $*" >&2; exit 1; }

"$CMAKE" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

# The layout users and packagers expect.
for f in include/qtxogif.h lib/libqtxogif.a lib/libqtxogif.so lib/libqtxogif.so.1 \
         "lib/libqtxogif.so.$version" lib/pkgconfig/qtxogif.pc \
         lib/cmake/qtxogif/qtxogifConfig.cmake lib/cmake/qtxogif/qtxogifConfigVersion.cmake \
         share/man/man1/qtxogif.1 bin/qtxogif; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
soname=$(objdump -p "$prefix/lib/libqtxogif.so.$version" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libqtxogif.so.1 ] || fail "soname is '$soname'"
# The installed command runs from the prefix and reports the same version.
"$prefix/bin/qtxogif" --version | grep -F "$version" >/dev/null || fail "bin/qtxogif --version lacks $version"

# find_package, as a C project, both imported targets.
flags="${extra[*]}"
"$CMAKE" -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
      -DQTX_EXPECT_VERSION="$version" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "find_package configure failed"; }
"$CMAKE" --build "$work/cmake" --parallel 2 >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "find_package build failed"; }
grep -q "^qtxogif_DIR:PATH=$prefix/" "$work/cmake/CMakeCache.txt" || fail "find_package found another qtxogif"
(cd "$work" && "$work/cmake/consumer_shared" && "$work/cmake/consumer_static")
# The shared target really links the shared library.
ldd "$work/cmake/consumer_shared" | grep "$prefix/lib/libqtxogif.so.1" >/dev/null || fail "consumer_shared does not use the installed .so"

# The version file refuses another major version.
if "$CMAKE" -S "$here/consumer" -B "$work/cmake2" -DCMAKE_PREFIX_PATH="$prefix" \
         -DQTX_FIND_ONLY=ON -DQTX_WANT_VERSION=2.0 >"$work/configure2.log" 2>&1; then
  fail "find_package(qtxogif 2.0) was accepted"
fi
grep -q 'compatible with requested version "2.0"' "$work/configure2.log" ||
  { cat "$work/configure2.log"; fail "find_package(qtxogif 2.0) failed for another reason"; }

# pkg-config: shared and static from C, and the header compiled as C++.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion qtxogif)" = "$version" ] || fail "pkg-config version"
read -r -a cflags <<<"$(pkg-config --cflags qtxogif)"
read -r -a libs <<<"$(pkg-config --libs qtxogif)"
libdir=$(pkg-config --variable=libdir qtxogif)
# What a static link needs besides the archive itself.
private=()
for word in $(pkg-config --libs --static qtxogif); do
  case $word in -L* | -lqtxogif) ;; *) private+=("$word") ;; esac
done
define=-DQTX_EXPECT_VERSION="\"$version\""
# The header is C99 and C++11 and compiles without a warning in either.
strict=(-Wall -Wextra -pedantic -Werror)
# The three builds run side by side; each must succeed.
"$CC" -std=c99 "${strict[@]}" "${extra[@]}" "$define" "${cflags[@]}" "$here/consumer/consumer.c" \
      "${libs[@]}" -Wl,-rpath,"$libdir" -o "$work/pc_shared" &
shared_build=$!
"$CC" "${extra[@]}" "$define" "${cflags[@]}" "$here/consumer/consumer.c" \
      "$libdir/libqtxogif.a" "${private[@]}" -o "$work/pc_static" &
static_build=$!
"$CXX" -std=c++11 "${strict[@]}" "${extra[@]}" -x c++ "$define" "${cflags[@]}" \
      "$here/consumer/consumer.c" -x none \
      "${libs[@]}" -Wl,-rpath,"$libdir" -o "$work/pc_cxx" &
cxx_build=$!
wait $shared_build || fail "pkg-config shared build failed"
wait $static_build || fail "pkg-config static build failed"
wait $cxx_build || fail "pkg-config C++ build failed"
(cd "$work" && ./pc_shared && ./pc_static && ./pc_cxx)
if ldd "$work/pc_static" | grep libqtxogif >/dev/null; then fail "pc_static uses the shared library"; fi
echo "consumer_test: all consumers built and ran against $prefix"
