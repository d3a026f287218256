#!/usr/bin/env bash
# Builds varnel.exe and the library for 64-bit Windows on this Linux machine, with MinGW-w64
# (cmake/mingw-w64-x86_64.cmake): statically linked, so varnel.exe needs no DLL beside it.
#
#   scripts/build-windows.sh [BUILD-DIR] [CMAKE-OPTION]...
#       default BUILD-DIR build-windows/; options go to cmake (-DVARNEL_BUILD_TESTS=ON builds the
#       test programs too, which scripts/test-windows.sh runs under Wine)
#
# Installs the compiler (and Wine, to run what it builds) with scripts/install-deps.sh windows, and
# builds OpenSSL's static libraries for Windows from Debian's source first, once per machine
# (scripts/build-openssl-windows.sh, into build-windows-openssl/), for the tool's TLS.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
shift || true

bash scripts/install-deps.sh windows
bash scripts/build-openssl-windows.sh
# The preset windows (CMakePresets.json) gives the toolchain; by default a Release build of the
# library and the tool alone.
cmake --preset windows -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=OFF \
  -DVARNEL_WERROR=OFF "$@" > /dev/null
cmake --build "$dir" -j2
echo "build-windows: $dir/varnel.exe"
