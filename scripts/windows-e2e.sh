#!/usr/bin/env bash
# The tool's end-to-end runs on both systems against the same servers: each case runs the Linux
# build's varnel and the Windows build's varnel.exe (under Wine, scripts/wine-run.sh), and their
# standard output and exit code must be the same, byte for byte.
#
#   scripts/windows-e2e.sh [LINUX-TOOL [WINDOWS-TOOL]]
#       defaults: build/varnel and build-windows/varnel.exe
#
# The servers: vsftpd (scripts/local-ftp-server.sh) with sample files on 127.0.0.72 for files of
# several sizes, listings, a missing file, a missing folder and a refused login;
# scripts/ftp-server/refusing-server.py on 127.0.0.73 for a refused listing and a refused "TYPE A"
# (the top-level report); nothing on 127.0.0.74 for a refused connection. The top-level report
# names the program ("varnel", "varnel.exe") and a code location that differ between two builds by
# nature; they are replaced by placeholders before the comparison, everything else counts.
# Needs root (port 21). Leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."
linux_tool=${1:-build/varnel}
windows_tool=${2:-build-windows/varnel.exe}
for tool in "$linux_tool" "$windows_tool"; do
  [ -x "$tool" ] || { echo "windows-e2e: no program $tool (build it first)" >&2; exit 2; }
done

served=127.0.0.72
refusing=127.0.0.73
silent=127.0.0.74
work=$(mktemp -d /tmp/varnel-windows-e2e.XXXXXX)
vsftpd_pid=""
refusing_pid=""
cleanup() {
  if [ -n "$vsftpd_pid" ]; then scripts/local-ftp-server.sh stop "$vsftpd_pid"; fi
  if [ -n "$refusing_pid" ]; then kill "$refusing_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
mkdir -p "$root/pub" "$work/runs"
chmod 755 "$work" "$root"
: > "$root/empty.bin"
printf 'M' > "$root/one.bin"
printf 'Ma' > "$root/two.bin"
printf 'Man' > "$root/three.bin"
head -c 100000 /dev/urandom > "$root/pub/random.bin"
head -c 3145729 /dev/urandom > "$root/pub/large.bin"
printf 'Hello from Varnel\r\n' > "$root/pub/hello.txt"
chmod -R a+rX "$root"
vsftpd_pid=$(scripts/local-ftp-server.sh start "$served" "$root")

python3 scripts/ftp-server/refusing-server.py "$refusing" > "$work/refusing.out" 2>&1 &
refusing_pid=$!
for _ in $(seq 100); do
  grep -q ready "$work/refusing.out" 2>/dev/null && break
  sleep 0.05
done
grep -q ready "$work/refusing.out" || { echo "windows-e2e: the refusing server did not start" >&2; exit 1; }

# A settings file, read by both programs through a path relative to the working folder (Wine
# takes it as it stands).
printf '[VARNEL]\r\nURL=ftp://%s/pub/hello.txt\r\nTIMEOUT=20\r\n' "$served" > "$work/settings.ini"
settings=$(realpath --relative-to=. "$work/settings.ini")

# The top-level report with the program name and the code location replaced. The texts around
# them are read once, as hexadecimal, since they are Shift_JIS bytes.
module_hex=$(scripts/tool-message.sh kReportModule | od -An -tx1 | tr -d ' \n')
at_hex=$(scripts/tool-message.sh kReportAt | od -An -tx1 | tr -d ' \n')
normalise() {
  python3 - "$module_hex" "$at_hex" "$@" <<'PY'
import re, sys
module, at = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
pattern = re.escape(module) + rb" [^ ]+ " + re.escape(at) + rb" [0-9A-F]{8} "
for path in sys.argv[3:]:
    data = open(path, "rb").read()
    data = re.sub(pattern, module + b" PROGRAM " + at + b" LOCATION ", data)
    open(path, "wb").write(data)
PY
}

failures=0
cases=0
# run NAME ARGUMENTS...: both programs, the same arguments; outputs and exit codes compared.
run() {
  local name=$1 linux_rc windows_rc
  shift
  cases=$((cases + 1))
  set +e
  "$linux_tool" "$@" > "$work/runs/$name.linux" 2>&1
  linux_rc=$?
  scripts/wine-run.sh "$windows_tool" "$@" > "$work/runs/$name.windows" 2>&1
  windows_rc=$?
  set -e
  normalise "$work/runs/$name.linux" "$work/runs/$name.windows"
  if [ "$linux_rc" != "$windows_rc" ] || ! cmp -s "$work/runs/$name.linux" "$work/runs/$name.windows"; then
    failures=$((failures + 1))
    echo "windows-e2e: $name differs: exit $linux_rc on Linux, $windows_rc under Wine" >&2
    cmp "$work/runs/$name.linux" "$work/runs/$name.windows" >&2 || true
    od -c "$work/runs/$name.windows" | head -5 >&2
  else
    echo "windows-e2e: $name: same $(wc -c < "$work/runs/$name.linux") bytes, exit $linux_rc"
  fi
}

for file in empty.bin one.bin two.bin three.bin pub/random.bin pub/large.bin; do
  run "file-${file//\//-}" -url "ftp://$served/$file"
done
run listing-root -url "ftp://$served/"
run listing-pub -url "ftp://$served/pub/"
run settings-file -i "$settings"
run missing-file -url "ftp://$served/pub/missing.bin"
run missing-folder -url "ftp://$served/missing/"
run refused-login -url "ftp://$served/pub/hello.txt" -u varnel-nobody -p wrong
run refused-connection -url "ftp://$silent/pub/hello.txt"
run refused-listing -url "ftp://$refusing/" -u list
run refused-type-a -url "ftp://$refusing/" -u type-a

if [ "$failures" -ne 0 ]; then
  echo "windows-e2e: $failures of $cases cases differ" >&2
  exit 1
fi
echo "windows-e2e: all $cases cases give the same bytes and exit code on Linux and under Wine"
