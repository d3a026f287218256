#!/usr/bin/env bash
# The tool's main job on a fresh machine: installs what it needs, builds varnel, starts a local
# FTP server (vsftpd, anonymous, port 21 of 127.0.0.21) with a few sample files, fetches a file
# and shows that its Base64 line decodes to the original, lists two directories, shows a failure
# report, and stops the server. Needs root (packages, port 21). Installs only what it needs (the
# build tools and vsftpd) and leaves nothing in /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh demo
# The preset demo (CMakePresets.json): build-demo/, Release, the tool alone.
cmake --preset demo > /dev/null
cmake --build --preset demo > /dev/null

address=127.0.0.21
root=$(mktemp -d /tmp/varnel-demo.XXXXXX)
pid=""
trap 'if [ -n "$pid" ]; then scripts/local-ftp-server.sh stop "$pid"; fi; rm -rf "$root"' EXIT
chmod 755 "$root"
mkdir -p "$root/pub"
printf 'Hello from Varnel\n' > "$root/hello.txt"
head -c 100000 /dev/urandom > "$root/pub/random.bin"
printf 'M' > "$root/pub/one.bin"
chmod -R a+rX "$root"

pid=$(scripts/local-ftp-server.sh start "$address" "$root")

show() { echo; echo "\$ $*"; "$@"; }

show build-demo/varnel -url "ftp://$address/hello.txt"
echo; echo "\$ build-demo/varnel -url ftp://$address/pub/random.bin | base64 -d | cmp - original"
build-demo/varnel -url "ftp://$address/pub/random.bin" | tr -d '\r\n' | base64 -d | cmp - "$root/pub/random.bin" &&
  echo "the Base64 line decodes to the original 100000 bytes"
show build-demo/varnel -url "ftp://$address/"
show build-demo/varnel -url "ftp://$address/pub/"
echo; echo "\$ build-demo/varnel -url ftp://$address/missing.txt | iconv -f CP932 -t UTF-8"
build-demo/varnel -url "ftp://$address/missing.txt" | iconv -f CP932 -t UTF-8
