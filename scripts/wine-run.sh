#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine, quietly and in the project's own Wine
# prefix:  scripts/wine-run.sh PROGRAM.exe [ARGUMENTS]...
#          scripts/wine-run.sh --keep-server    starts the prefix's Wine server and keeps it up, so
#                                               that each program starts in a tenth of a second
#          scripts/wine-run.sh --end-server     ends it
# CMake names it as the emulator of the Windows build (cmake/mingw-w64-x86_64.cmake), so ctest and
# test discovery go through it. The prefix is VARNEL_WINEPREFIX, else build-windows/wineprefix in
# the source tree; it is made on first use (7-12 s, under a lock, so parallel tests make it once).
# Wine's own messages, its Mono and Gecko installers and its menu builder are switched off. Exit
# code, standard input and output are the program's; with VARNEL_WINE_REPORT_EXIT set, a non-zero
# exit code is also written to standard error ("wine-run: exit code N"). Wine's server keeps its socket folder in
# TMPDIR, which is set to a folder beside the prefix, so that nothing is left in /tmp.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${VARNEL_WINEPREFIX:-$source_dir/build-windows/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
export TMPDIR=$WINEPREFIX.tmp
mkdir -p "$TMPDIR"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i > /dev/null 2>&1 || true
      wineserver -w
    fi
  ) 9> "$WINEPREFIX.lock"
fi
case ${1:-} in
  --keep-server)
    # A server that is up already refuses -p: one that ends once its programs have ended is waited
    # for; one that is still up after that is a kept one already. The first program starts Wine's
    # background services, which live as long as the server and hold on to that program's output:
    # one started here with /dev/null keeps them off the pipes of the programs run later.
    for _ in 1 2 3; do
      if wineserver -p < /dev/null > /dev/null 2>&1; then
        exec wine cmd /c exit < /dev/null > /dev/null 2>&1
      fi
      timeout 10 wineserver -w || exit 0
    done
    echo "wine-run: the Wine server could not be started" >&2
    exit 1
    ;;
  --end-server) exec wineserver -k ;;
esac
if [ -z "${VARNEL_WINE_REPORT_EXIT:-}" ]; then
  exec wine "$@"
fi
# Asked to (by the Windows build's tests), a non-zero exit code is also said on standard error, so
# that a test runner that reads the output sees it too.
status=0
wine "$@" || status=$?
if [ "$status" -ne 0 ]; then echo "wine-run: exit code $status" >&2; fi
exit "$status"
