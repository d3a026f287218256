#!/usr/bin/env bash
# Prints the bytes of one of the tool's texts, as varnel/tool/VarnelMessages.h defines it, with no
# line end: the scripts read the Shift_JIS messages from there rather than spelling them again.
# The bytes come from a small program compiled from that header (scripts/tool-message.cpp, target
# varnel_tool_message, built with the tests); a build folder that lacks it is asked to build it.
#
#   scripts/tool-message.sh NAME [BUILD-DIR]      for example kConnectFailed; default build/
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

name=${1:-}
dir=${2:-$source_dir/build}
if ! [[ $name =~ ^k[A-Za-z0-9]+$ ]]; then
  echo "usage: $0 NAME [BUILD-DIR] (a constant of varnel/tool/VarnelMessages.h, such as" \
    "kConnectFailed)" >&2
  exit 2
fi

printer=$dir/varnel_tool_message
if [ ! -x "$printer" ]; then
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "tool-message.sh: $dir is no build folder: build the project first (see README.md)" >&2
    exit 2
  fi
  cmake --build "$dir" --target varnel_tool_message > /dev/null
fi
exec "$printer" "$name"
