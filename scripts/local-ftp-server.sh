#!/usr/bin/env bash
# Starts a local FTP server for demonstrations and benchmarks: vsftpd (default) or pyftpdlib,
# anonymous read-only, on port 21 of a loopback address, serving a folder. Needs root (port 21).
#
#   scripts/local-ftp-server.sh start ADDRESS ROOT [vsftpd|pyftpdlib]   prints the server's PID
#   scripts/local-ftp-server.sh stop PID
set -euo pipefail

start() {
  local address=$1 root=$2 kind=${3:-vsftpd}
  local work
  work=$(mktemp -d /tmp/varnel-ftp.XXXXXX)
  chmod 755 "$root"
  case $kind in
    vsftpd)
      mkdir -p "$work/empty" /srv/ftp 2>/dev/null || true
      cat > "$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=$address
listen_port=21
background=NO
seccomp_sandbox=NO
secure_chroot_dir=$work/empty
anonymous_enable=YES
anon_root=$root
no_anon_password=YES
local_enable=NO
write_enable=NO
port_enable=YES
pasv_enable=YES
connect_from_port_20=YES
xferlog_enable=NO
CONF
      # vsftpd reports start-up errors on descriptor 0.
      setsid /usr/sbin/vsftpd "$work/vsftpd.conf" <>"$work/log" >&0 2>&0 &
      ;;
    pyftpdlib)
      setsid /usr/bin/python3 - "$address" "$root" > "$work/log" 2>&1 <<'PY' &
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
authorizer = DummyAuthorizer()
authorizer.add_anonymous(sys.argv[2])
FTPHandler.authorizer = authorizer
FTPServer((sys.argv[1], 21), FTPHandler).serve_forever()
PY
      ;;
    *) echo "unknown server kind: $kind" >&2; exit 2 ;;
  esac
  local pid=$!
  # Ready once it greets.
  for _ in $(seq 1 100); do
    if { exec 3<>"/dev/tcp/$address/21"; } 2>/dev/null; then
      local greeting=""
      read -r -t 2 greeting <&3 || true
      exec 3>&-
      if [[ $greeting == 220* ]]; then echo "$pid"; return 0; fi
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the $kind server did not start:" >&2
  cat "$work/log" >&2
  kill "$pid" 2>/dev/null || true
  exit 1
}

stop() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
}

case ${1:-} in
  start) shift; start "$@" ;;
  stop) shift; stop "$@" ;;
  *) echo "usage: $0 start ADDRESS ROOT [vsftpd|pyftpdlib] | stop PID" >&2; exit 2 ;;
esac
