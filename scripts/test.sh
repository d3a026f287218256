#!/usr/bin/env bash
# Builds and runs every test twice: a warnings-as-errors RelWithDebInfo build in build/, and an
# AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/; the tests labelled tsan (the
# transfer abort from another thread) run a third time under ThreadSanitizer (build-tsan/). Each is
# a workflow of CMakePresets.json, the same configurations an editor offers. Then the Windows build
# (build-windows/, cross-built with MinGW-w64) runs its tests and the tool's end-to-end comparison
# under Wine (scripts/test-windows.sh), and the Debian package is made, installed, used and removed
# (scripts/package-check.sh). Exits non-zero when anything fails. The tests start and stop their
# own FTP servers on loopback addresses; they need root (port 21 and the system account they log
# in with).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test
# proftpd and pure-ftpd, which the real-server tests run beside vsftpd: unpacked once per machine.
bash scripts/fetch-servers.sh

status=0

# run_workflow PRESET: configures, builds and tests the preset's folder (CMakePresets.json).
run_workflow() {
  echo "=== preset $1: configure, build, test"
  cmake --workflow --preset "$1"
}

# The test fixtures name the folders of their servers and files /tmp/varnel-ftp-PID-* and
# /tmp/varnel-test-PID-*, PID being the test process. A server or folder whose test process is gone was
# left by a test that crashed (which ctest reports as a failure) or by an interrupted run: report it,
# end the server by its PID and remove the folder. Those of tests still running (another run on the
# same machine) are left alone.
check_leftovers() {
  local listing pid args owner folder
  listing=$(pgrep -af -- '/tmp/varnel-ftp-[0-9]+-' || true)
  while read -r pid args; do
    [ -n "$pid" ] || continue
    owner=$(sed -nE 's#.*/tmp/varnel-ftp-([0-9]+)-.*#\1#p' <<<"$args")
    if [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null; then
      echo "test.sh: test server $pid left running: $args" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done <<<"$listing"
  for folder in /tmp/varnel-ftp-[0-9]*-* /tmp/varnel-test-[0-9]*-*; do
    [ -d "$folder" ] || continue
    owner=$(sed -nE 's#^/tmp/varnel-(ftp|test)-([0-9]+)-.*#\2#p' <<<"$folder")
    if [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null; then
      echo "test.sh: removing $folder, left by a test that ended early" >&2
      rm -rf -- "$folder"
    fi
  done
}

if ! run_workflow default; then
  echo "test.sh: the build in build/ failed" >&2
  status=1
fi
check_leftovers

# The library as other programs get it: installed as a CMake package, and an example program
# built against it.
build_example() {
  local prefix
  prefix=$(mktemp -d /tmp/varnel-install.XXXXXX)
  echo "=== example: install the library and build examples/ftp-progress against it"
  cmake --install build --prefix "$prefix" > /dev/null &&
    cmake -S examples/ftp-progress -B build-example -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" > /dev/null &&
    cmake --build build-example
  local result=$?
  rm -rf "$prefix"
  return $result
}
if ! build_example; then
  echo "test.sh: the example program did not build against the installed library" >&2
  status=1
fi

echo "=== valgrind: the tool's end-to-end runs against vsftpd under memcheck"
if ! bash scripts/valgrind-e2e.sh; then
  echo "test.sh: memcheck found errors or leaks in the tool's end-to-end runs" >&2
  status=1
fi

# The abort of a transfer from another thread, and the listener it acts on, under ThreadSanitizer:
# the tests labelled tsan, in a build of only the program that holds them.
if ! run_workflow tsan; then
  echo "test.sh: the ThreadSanitizer run failed" >&2
  status=1
fi

if ! run_workflow asan; then
  echo "test.sh: the sanitizer build in build-asan/ failed" >&2
  status=1
fi
check_leftovers

if ! bash scripts/test-windows.sh build; then
  echo "test.sh: the Windows build's checks failed" >&2
  status=1
fi
check_leftovers

echo "=== the Debian package"
if ! bash scripts/package-check.sh; then
  echo "test.sh: the Debian package check failed" >&2
  status=1
fi

exit $status
