#!/usr/bin/env bash
# Runs the tool's end-to-end outcomes under valgrind memcheck against a local vsftpd: a file of
# 1 MiB, of 1 byte and of 0 bytes, the listing of the root and of a subfolder, a missing file, a
# missing folder, a login refused, and an address where nothing listens. Each run must end with its
# exact output and exit code 0, with no memcheck error and no leak of any kind. Exits non-zero when
# any run fails. Needs root (port 21, and installing the packages it needs when missing). The
# server is the one scripts/local-ftp-server.sh starts for every caller; the expected messages are
# read from varnel/tool/VarnelMessages.h.
#
#   scripts/valgrind-e2e.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh memcheck

# A build of its own: optimised a little for speed under valgrind, with debug information for the
# reports, and no sanitizer (the two do not mix).
echo "=== build-valgrind: configure and build the tool"
# A build type of its own, so that no other type's optimisation flags come after these.
cmake -S . -B build-valgrind -G Ninja -DCMAKE_BUILD_TYPE=Valgrind -DCMAKE_CXX_FLAGS_VALGRIND="-O1 -g" \
  -DVARNEL_SANITIZE=OFF -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build build-valgrind --target varnel
tool=$PWD/build-valgrind/varnel

work=$(mktemp -d /tmp/varnel-valgrind.XXXXXX)
chmod 755 "$work"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then bash scripts/local-ftp-server.sh stop "$server_pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
mkdir -p "$root/sub"
: > "$root/empty"
printf 'M' > "$root/one"
head -c 1048576 /dev/urandom > "$root/big"
printf 'inside\n' > "$root/sub/inner.txt"
chmod 644 "$root/empty" "$root/one" "$root/big" "$root/sub/inner.txt"
chmod 755 "$root/sub"

# A loopback address of the form 127.a.b.c outside 127.0.0.0/16 (127.0.0.1 is every client's own).
random_address() {
  echo "127.$((RANDOM % 254 + 1)).$((RANDOM % 256)).$((RANDOM % 254 + 1))"
}

for _ in 1 2 3 4 5; do
  address=$(random_address)
  if server_pid=$(bash scripts/local-ftp-server.sh start "$address" "$root" vsftpd); then break; fi
  server_pid=""
done
if [ -z "$server_pid" ]; then
  echo "valgrind-e2e: vsftpd did not start" >&2
  exit 1
fi
echo "=== vsftpd $server_pid on $address"

# An address where nothing listens: a fresh random one that the server does not use.
nobody=$(random_address)
while [ "$nobody" = "$address" ]; do nobody=$(random_address); done

crlf=$'\r\n'
# The tool's texts, as varnel/tool/VarnelMessages.h has them.
connect_failed=$(bash scripts/tool-message.sh kConnectFailed)
change_failed=$(bash scripts/tool-message.sh kChangeDirectoryFailed)
file_failed=$(bash scripts/tool-message.sh kFileFailed)
url_label=$(bash scripts/tool-message.sh kUrlLabel)

# The names a listing prints, one a line in the order given, from the last field of each line.
listed_names() {
  tr -d '\r' < "$1" | awk 'NF > 0 { print $NF }'
}

failures=0
# check NAME EXPECTATION EXPECTED -- ARGUMENTS...: runs the tool under memcheck. EXPECTATION is
# "exact" (standard output must equal EXPECTED byte for byte) or "listing" (the names listed, in
# order, must equal the lines of EXPECTED, and the output must end with an empty line).
check() {
  local name=$1 kind=$2 expected=$3
  shift 4
  local out=$work/out log=$work/memcheck.log status=0
  timeout 300 valgrind -q --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all \
    --error-exitcode=99 --log-file="$log" "$tool" "$@" > "$out" 2> "$work/err" || status=$?
  local problem=""
  if [ "$status" -eq 99 ]; then
    problem="memcheck found errors or leaks"
  elif [ "$status" -ne 0 ]; then
    problem="exit code $status"
  elif [ -s "$work/err" ]; then
    problem="wrote to standard error"
  elif [ "$kind" = exact ] && ! cmp -s "$out" <(printf '%s' "$expected"); then
    problem="unexpected output"
  elif [ "$kind" = listing ] && { [ "$(listed_names "$out")" != "$expected" ] ||
    [ "$(tail -c 4 "$out" | od -An -tx1 | tr -d ' \n')" != 0d0a0d0a ]; }; then
    problem="unexpected listing"
  fi
  if [ -n "$problem" ]; then
    failures=$((failures + 1))
    echo "FAIL $name: $problem"
    cat "$log" "$work/err"
    head -c 2000 "$out" | od -c | head -20
  else
    echo "ok   $name"
  fi
}

url=ftp://$address
check "a file of 1 MiB" exact "$(base64 -w0 "$root/big")$crlf" -- -url "$url/big"
check "a file of 1 byte" exact "TQ==$crlf" -- -url "$url/one"
check "the empty file" exact "$crlf" -- -url "$url/empty"
check "the root listing" listing $'big\nempty\none\nsub' -- -url "$url/"
check "a subfolder listing" listing "inner.txt" -- -url "$url/sub/"
check "a missing file" exact "$file_failed${crlf}${url_label}$url/missing$crlf" -- -url "$url/missing"
check "a missing folder" exact "$change_failed${crlf}${url_label}$url/missing/$crlf" -- -url "$url/missing/"
# The server takes anonymous logins only, so a named user is refused.
check "a login refused" exact "$connect_failed${crlf}${url_label}$url/one$crlf" -- \
  -url "$url/one" -u nosuchuser -p wrong
check "nothing listening" exact "$connect_failed${crlf}${url_label}ftp://$nobody/one$crlf" -- \
  -url "ftp://$nobody/one"

if [ "$failures" -ne 0 ]; then
  echo "valgrind-e2e: $failures run(s) failed"
  exit 1
fi
echo "valgrind-e2e: every run clean"
