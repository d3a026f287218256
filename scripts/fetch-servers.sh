#!/usr/bin/env bash
# Unpacks proftpd (with mod_tls) and pure-ftpd from their Debian packages into a folder of the
# machine, without installing them: Debian's FTP server packages conflict with each other, and the
# tests need vsftpd installed beside them. The test fixture (tests/support/posix/RealFtpServer.cpp)
# and scripts/local-ftp-server.sh run the servers from there, as root, with configurations of
# their own. Needs root; once per machine: it does nothing when the folder is complete already.
#
#   scripts/fetch-servers.sh [FOLDER]
#
# FOLDER defaults to $VARNEL_SERVERS_DIR, else /var/cache/varnel-tests/servers. It holds root/
# (the packages' files: root/usr/sbin/proftpd, root/usr/lib/proftpd/mod_tls.so,
# root/usr/sbin/pure-ftpd, root/usr/bin/pure-pw) and versions (what was unpacked). The libraries
# the programs link are ordinary packages that conflict with nothing; scripts/install-deps.sh
# installs them (group memcheck). To remove: rm -rf the folder.
set -euo pipefail

folder=${1:-${VARNEL_SERVERS_DIR:-/var/cache/varnel-tests/servers}}
# proftpd-core brings the server, proftpd-mod-crypto its mod_tls; pure-ftpd-common brings pure-pw,
# which makes the named user's password database.
packages=(proftpd-core proftpd-mod-crypto pure-ftpd pure-ftpd-common)

complete() {
  [ -f "$folder/versions" ] && [ -x "$folder/root/usr/sbin/proftpd" ] &&
    [ -f "$folder/root/usr/lib/proftpd/mod_tls.so" ] && [ -x "$folder/root/usr/sbin/pure-ftpd" ] &&
    [ -x "$folder/root/usr/bin/pure-pw" ]
}

if complete; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "fetch-servers: root is needed (apt-get, and the servers run as root)" >&2
  exit 1
fi

mkdir -p "$(dirname "$folder")"
# Two test runs starting together must not unpack into the same place: one waits for the other.
exec 9> "$folder.lock"
flock 9
if complete; then
  exit 0
fi

work=$(mktemp -d "$folder.new.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
# apt-get download writes as the user _apt when it can; the folder is root's, so let it.
chmod 755 "$work"
mkdir "$work/debs" "$work/root"
(cd "$work/debs" && apt-get download -q "${packages[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
for package in "${packages[@]}"; do
  deb=$(ls "$work"/debs/"${package}"_*.deb 2> /dev/null | head -n 1)
  [ -n "$deb" ] || { echo "fetch-servers: apt-get download $package failed" >&2; exit 1; }
  dpkg-deb -x "$deb" "$work/root"
  dpkg-deb --show --showformat='${Package} ${Version}\n' "$deb" >> "$work/versions"
done
rm -rf "$work/debs"
rm -rf -- "$folder"
mv "$work" "$folder"
trap - EXIT
chmod 755 "$folder"
missing=$(ldd "$folder/root/usr/sbin/proftpd" "$folder/root/usr/lib/proftpd/mod_tls.so" \
  "$folder/root/usr/sbin/pure-ftpd" | grep 'not found' || true)
if [ -n "$missing" ]; then
  echo "fetch-servers: libraries missing (scripts/install-deps.sh memcheck installs them):" >&2
  echo "$missing" >&2
  exit 1
fi
echo "fetch-servers: unpacked $(paste -sd, "$folder/versions" | sed 's/,/, /g') into $folder"
