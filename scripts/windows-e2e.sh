#!/usr/bin/env bash
# Runs the tool's table of cases (tests/tool/VarnelToolCases.cpp) with the Windows build's
# varnel.exe under Wine (scripts/wine-run.sh): every outcome against scripted servers, against
# nobody, and against vsftpd and pyftpdlib, each with the exact standard output and exit code the
# plain test run requires of the Linux build; and a file and a listing over TLS from vsftpd,
# pyftpdlib, proftpd and pure-ftpd requiring it, at TLS 1.3 and capped at 1.2, vsftpd and proftpd
# also requiring the data connection to resume the control connection's session
# (tests/tool/posix/VarnelRealServerTLSTest.cpp); and the real-server cases again on port 21 of
# ::1 ("ftp://[::1]/...", the data port announced with EPRT), plain and over TLS. Only the
# top-level report's program name ("varnel.exe") and code location differ between the builds: the
# table names the program being run and masks the location. The Linux test program runs its table suites with VARNEL_TOOL naming
# varnel.exe and VARNEL_TOOL_WRAPPER the Wine runner (tests/support/ToolCommand.h).
#
#   scripts/windows-e2e.sh [LINUX-BUILD-DIR [WINDOWS-TOOL]]
#       defaults: build/ (its test program is built as needed) and build-windows/varnel.exe
#
# Needs root (port 21). Leaves nothing behind: the servers and folders are the test program's,
# and a Wine server started here is ended.
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build=${1:-build}
windows_tool=$(realpath "${2:-build-windows/varnel.exe}")
if [ ! -f "$windows_tool" ]; then
  echo "windows-e2e: no program $windows_tool (build it first)" >&2
  exit 2
fi

if [ ! -f "$linux_build/CMakeCache.txt" ]; then
  cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
fi
cmake --build "$linux_build" --target varnel_tool_tests

# Each program under Wine starts in a tenth of a second once the prefix's Wine server is kept up,
# and its output is its own (see scripts/wine-run.sh). A caller that keeps one says so.
if [ -z "${VARNEL_WINE_SERVER_KEPT:-}" ]; then
  scripts/wine-run.sh --keep-server
  trap 'scripts/wine-run.sh --end-server 2>/dev/null || true' EXIT
fi

# Wine starts and runs slower than the system's own programs: every bound of a case stretches.
export VARNEL_TOOL=$windows_tool
export VARNEL_TOOL_WRAPPER=$PWD/scripts/wine-run.sh
export VARNEL_TOOL_SLOWDOWN=5
if ! "$linux_build/tests/varnel_tool_tests" --gtest_brief=1 \
  --gtest_filter='Table/VarnelToolCase.*:Table/VarnelRealServer.*:Kinds/VarnelRealServerTLS.*:IPv6/VarnelRealServer.*:IPv6/VarnelRealServerTLS.*'; then
  echo "windows-e2e: cases failed with $windows_tool under Wine" >&2
  exit 1
fi
echo "windows-e2e: every case gives the table's bytes and exit code under Wine"
