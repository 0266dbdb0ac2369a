#!/usr/bin/env bash
# Installs a build into a scratch prefix, as `cmake --install` does for a
# user, and builds the consumer project against it twice: through the CMake
# package (find_package) and through pkg-config, a C and a C++ program each
# time; each program must run (in a directory of its own, where the C++ one
# finds no Net.ini and writes the library's log). The
# prefix is moved after the install, so that a package that remembers its
# install path fails. Then cpack makes the Debian package of the same
# install, which must hold the library, both headers, the .pc and the license.
#
#   install_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/run"

cmake --install "$build" --prefix "$tmp/installed" >/dev/null
mv "$tmp/installed" "$tmp/moved"
prefix=$tmp/moved
lib=$(dirname "$(find "$prefix" -name 'libblockwire.so' | head -n 1)")
[ -n "$lib" ] || { echo "install_test: no libblockwire.so under $prefix" >&2; exit 1; }

echo "== find_package(blockwire)"
cmake -S "$here/consumer" -B "$tmp/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/cmake-build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
LD_LIBRARY_PATH=$lib "$tmp/cmake-build/consumer"
(cd "$tmp/run" && LD_LIBRARY_PATH=$lib "$tmp/cmake-build/consumer_cpp")

echo "== pkg-config blockwire"
pc=$(dirname "$(find "$prefix" -name blockwire.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs blockwire)
echo "pkg-config: $flags"
# shellcheck disable=SC2086
cc -o "$tmp/pc-consumer" "$here/consumer/main.c" $flags
LD_LIBRARY_PATH=$lib "$tmp/pc-consumer"
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -o "$tmp/pc-consumer-cpp" \
  "$here/consumer/main.cpp" $flags
(cd "$tmp/run" && LD_LIBRARY_PATH=$lib "$tmp/pc-consumer-cpp")
echo "== cpack -G DEB"
(cd "$tmp" && cpack -G DEB -B "$tmp/deb" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; exit 1; }
deb=$(find "$tmp/deb" -maxdepth 1 -name 'blockwire_*.deb' | head -n 1)
[ -n "$deb" ] || { echo "install_test: cpack made no .deb" >&2; exit 1; }
contents=$(dpkg-deb -c "$deb")
for f in ./usr/include/blockwire.h ./usr/include/blockwire.hpp libblockwire.so ./usr/share/doc/blockwire/LICENSE blockwire.pc \
  ./usr/share/blockwire/wireshark/blockwire.lua; do
  grep -qF "$f" <<<"$contents" || { echo "install_test: $(basename "$deb") lacks $f" >&2; exit 1; }
done
echo "package: $(basename "$deb"), $(dpkg-deb -f "$deb" Version)"
echo "install_test: the C and C++ consumers built and ran against the moved prefix; the .deb holds the install"
