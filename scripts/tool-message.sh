#!/usr/bin/env bash
# Prints the bytes of one of the tool's texts, as varnel/tool/VarnelMessages.h defines it, with no line
# end: the scripts read the Shift_JIS messages from there rather than spelling them again.
#
#   scripts/tool-message.sh NAME      for example kConnectFailed
set -euo pipefail

name=${1:-}
header="$(dirname "$0")/../varnel/tool/VarnelMessages.h"
if ! [[ $name =~ ^k[A-Za-z0-9]+$ ]]; then
  echo "usage: $0 NAME (a constant of varnel/tool/VarnelMessages.h, such as kConnectFailed)" >&2
  exit 2
fi

# The declaration from the constant's name up to its semicolon, then its quoted pieces joined.
declaration=$(awk -v name="$name" '
  $0 ~ "[[:space:]]" name "[[:space:]]*=" { inside = 1 }
  inside { print; if (index($0, ";")) exit }' "$header")
if [ -z "$declaration" ]; then
  echo "tool-message.sh: no constant $name in varnel/tool/VarnelMessages.h" >&2
  exit 1
fi
text=$(grep -o '"[^"]*"' <<<"$declaration" | sed 's/^"//; s/"$//' | tr -d '\n')
# Only \xHH escapes and plain characters, so that printf's %b reads them as the compiler does.
if [[ $(sed 's/\\x[0-9A-Fa-f][0-9A-Fa-f]//g' <<<"$text") == *\\* ]]; then
  echo "tool-message.sh: $name holds an escape other than \\xHH" >&2
  exit 1
fi
printf '%b' "$text"
