#!/usr/bin/env bash
# The Windows build's checks, on this Linux machine: cross-builds the library, the tool and the
# test programs with MinGW-w64 and OpenSSL (scripts/build-openssl-windows.sh), runs the test suite
# under Wine with ctest (every test but those that start Linux FTP servers), runs the tool's table
# of cases with varnel.exe (scripts/windows-e2e.sh, through the Linux build's test program), and
# makes and checks the Windows zip (scripts/package-check.sh --windows). Needs root (port 21).
# Exits non-zero when anything fails.
#
#   scripts/test-windows.sh [LINUX-BUILD-DIR]      default build/
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build=${1:-build}
dir=build-windows

# The preset windows (CMakePresets.json): build-windows/, warnings as errors, with the tests, and
# TLS with the OpenSSL built for Windows (once per machine) from Debian's source.
bash scripts/install-deps.sh windows
bash scripts/build-openssl-windows.sh
cmake --preset windows > /dev/null
cmake --build --preset windows

# One Wine prefix for the build, and its server kept up for the whole run: each program then
# starts in a tenth of a second instead of a second or more.
export VARNEL_WINEPREFIX=$PWD/$dir/wineprefix
scripts/wine-run.sh --keep-server
trap 'scripts/wine-run.sh --end-server 2>/dev/null || true' EXIT
export VARNEL_WINE_SERVER_KEPT=1

status=0
echo "=== $dir: test under Wine"
if ! ctest --preset windows; then
  echo "test-windows: tests failed under Wine" >&2
  status=1
fi

echo "=== the tool's table of cases under Wine"
if ! bash scripts/windows-e2e.sh "$linux_build" "$dir/varnel.exe"; then
  echo "test-windows: the Windows tool fails cases of the table under Wine" >&2
  status=1
fi

echo "=== the Windows zip"
if ! bash scripts/package-check.sh --windows "$dir"; then
  echo "test-windows: the Windows zip is not as it should be" >&2
  status=1
fi
exit $status
