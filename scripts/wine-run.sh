#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine, quietly and in the project's own Wine
# prefix:  scripts/wine-run.sh PROGRAM.exe [ARGUMENTS]...
# CMake names it as the emulator of the Windows build (cmake/mingw-w64-x86_64.cmake), so ctest and
# test discovery go through it. The prefix is VARNEL_WINEPREFIX, else build-windows/wineprefix in
# the source tree; it is made on first use (7-12 s, under a lock, so parallel tests make it once).
# Wine's own messages, its Mono and Gecko installers and its menu builder are switched off. Exit
# code, standard input and output are the program's.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${VARNEL_WINEPREFIX:-$source_dir/build-windows/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"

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
exec wine "$@"
