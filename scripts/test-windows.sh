#!/usr/bin/env bash
# The Windows build's checks, on this Linux machine: cross-builds the library, the tool and the
# test programs with MinGW-w64 (scripts/build-windows.sh), runs the test suite under Wine with
# ctest (every test but those that start Linux FTP servers), compares the tool's end-to-end output
# with the Linux build's (scripts/windows-e2e.sh, which needs build/varnel), and makes and checks
# the Windows zip (scripts/package-check.sh --windows). Needs root (port 21). Exits non-zero when
# anything fails.
#
#   scripts/test-windows.sh [LINUX-BUILD-DIR]      default build/
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build=${1:-build}
dir=build-windows

# The preset windows (CMakePresets.json): build-windows/, warnings as errors, with the tests.
bash scripts/install-deps.sh windows
cmake --preset windows > /dev/null
cmake --build --preset windows

# One Wine prefix for the build, and its server kept up for the whole run: each program then
# starts in a tenth of a second instead of a second or more.
export VARNEL_WINEPREFIX=$PWD/$dir/wineprefix
scripts/wine-run.sh --keep-server
trap 'scripts/wine-run.sh --end-server 2>/dev/null || true' EXIT

status=0
echo "=== $dir: test under Wine"
if ! ctest --preset windows; then
  echo "test-windows: tests failed under Wine" >&2
  status=1
fi

echo "=== the tool's output on Linux and under Wine"
if [ ! -x "$linux_build/varnel" ]; then
  cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "$linux_build" --target varnel
fi
if ! bash scripts/windows-e2e.sh "$linux_build/varnel" "$dir/varnel.exe"; then
  echo "test-windows: the tool's output differs between Linux and Wine" >&2
  status=1
fi

echo "=== the Windows zip"
if ! bash scripts/package-check.sh --windows "$dir"; then
  echo "test-windows: the Windows zip is not as it should be" >&2
  status=1
fi
exit $status
