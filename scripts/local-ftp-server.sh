#!/usr/bin/env bash
# The one way this project starts a real FTP server: vsftpd (default), pyftpdlib, proftpd or
# pure-ftpd, read-only, on port 21 of a loopback address, serving a folder to anonymous logins (and
# to one named user when asked), in plain FTP or requiring explicit TLS (AUTH TLS) on the control and
# data connections. The demo, scripts/bench-fetch.py and the C++ test fixture
# (tests/support/posix/RealFtpServer.cpp, which the memcheck and Wine runs use too) all go through
# it. The settings live in scripts/ftp-server/: vsftpd.conf and proftpd.conf (templates, with the
# reasons for each setting), vsftpd-tls.conf and proftpd-tls.conf (appended to them for TLS),
# openssl-tls12.cnf (the OpenSSL configuration that caps vsftpd and pure-ftpd at TLS 1.2) and
# pyftpdlib-server.py; pure-ftpd takes its settings on its command line, below. proftpd and
# pure-ftpd run from their Debian packages unpacked by scripts/fetch-servers.sh (they conflict with
# vsftpd as installed packages). Needs root (port 21).
#
#   local-ftp-server.sh start ADDRESS ROOT [vsftpd|pyftpdlib]
#       starts a plain server in the background in a folder /tmp/varnel-ftp.XXXXXX of its own,
#       waits until it greets and prints its PID
#   local-ftp-server.sh stop PID
#       ends the server that start printed, with its session processes, and removes its folder
#   local-ftp-server.sh run KIND ADDRESS ROOT WORK [--user NAME] [--password-file FILE]
#                          [--listen-fd N] [--tls-cert FILE --tls-key FILE [--tls-max 1.2]]
#       writes the configuration into the existing folder WORK and becomes the server, in the
#       foreground, logging to WORK/server.log: for a caller that owns the process (the test
#       fixture waits for it and ends it itself). --user lets that system account log in as well
#       (vsftpd through PAM; proftpd from the system's password files; pyftpdlib and pure-ftpd with
#       the password read from FILE). --listen-fd hands pyftpdlib a socket already bound to
#       ADDRESS:21 and listening. --tls-cert and --tls-key (PEM files; proftpd takes an EC key
#       only) make the server require TLS on both connections before any login; --tls-max 1.2
#       caps the protocol at TLS 1.2 (else TLS 1.3 is the highest).
#
# ROOT is made mode 0755: vsftpd refuses a writable root, and a 0700 folder hides the files from
# the anonymous account. The files in it must be world-readable.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
vsftpd=/usr/sbin/vsftpd
# Debian's interpreter: the pyftpdlib package installs the module for it alone.
python=/usr/bin/python3

die() {
  echo "local-ftp-server.sh: $*" >&2
  exit 2
}

# Where scripts/fetch-servers.sh unpacked proftpd and pure-ftpd.
servers=${VARNEL_SERVERS_DIR:-/var/cache/varnel-tests/servers}/root

# fill TEMPLATE: prints scripts/ftp-server/TEMPLATE with its @NAMES@ replaced by the values of the
# variables of run below. No command runs per line: under load a fork per line took seconds.
fill() {
  local line local_enable=NO local_login="" tls_protocols="TLSv1.2 TLSv1.3"
  local ipv4=YES ipv6=NO address4=$address address6="" use_ipv6=off
  if [ -n "$user" ]; then local_enable=YES local_login="AllowUser $user"; fi
  if [ "$tls_max" = 1.2 ]; then tls_protocols=TLSv1.2; fi
  if is_ipv6 "$address"; then ipv4=NO ipv6=YES address4="" address6=$address use_ipv6=on; fi
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line//@ADDRESS@/$address}
    line=${line//@IPV4@/$ipv4}
    line=${line//@IPV6@/$ipv6}
    line=${line//@ADDRESS4@/$address4}
    line=${line//@ADDRESS6@/$address6}
    line=${line//@USE_IPV6@/$use_ipv6}
    line=${line//@ROOT@/$root}
    line=${line//@WORK@/$work}
    line=${line//@LOCAL_ENABLE@/$local_enable}
    line=${line//@LOCAL_LOGIN@/$local_login}
    line=${line//@MODULES@/$servers/usr/lib/proftpd}
    line=${line//@TLS_CERT@/$tls_cert}
    line=${line//@TLS_KEY@/$tls_key}
    line=${line//@TLS_PROTOCOLS@/$tls_protocols}
    printf '%s\n' "$line"
  done < "$here/ftp-server/$1"
}

# True for an IPv6 address (it has colons), false for a dotted IPv4 one.
is_ipv6() {
  [[ $1 == *:* ]]
}

# The program of an unpacked server, or a hint to fetch it.
unpacked() {
  [ -x "$servers/$1" ] || die "no $servers/$1: run scripts/fetch-servers.sh (as root) first"
  echo "$servers/$1"
}

# The servers built on OpenSSL that have no setting for the highest TLS version (vsftpd,
# pure-ftpd) take it from the library's configuration file, which the environment names.
cap_tls_by_openssl_conf() {
  if [ "$tls_max" = 1.2 ]; then export OPENSSL_CONF=$here/ftp-server/openssl-tls12.cnf; fi
}

run_vsftpd() {
  [ -z "$listen_fd" ] || die "vsftpd binds its address itself: no --listen-fd"
  mkdir -p "$work/empty"
  {
    fill vsftpd.conf
    if [ -n "$tls_cert" ]; then fill vsftpd-tls.conf; fi
  } > "$work/vsftpd.conf"
  cap_tls_by_openssl_conf
  # The configuration file on the command line is how the sessions of this instance are told
  # from those of any other (see stop).
  exec "$vsftpd" "$work/vsftpd.conf"
}

run_pyftpdlib() {
  local arguments=("$here/ftp-server/pyftpdlib-server.py" "$root" --log "$work/server.log")
  if [ -n "$listen_fd" ]; then
    arguments+=(--listen-fd "$listen_fd")
  else
    arguments+=(--address "$address")
  fi
  if [ -n "$user" ]; then arguments+=(--user "$user" --password-file "$password_file"); fi
  if [ -n "$tls_cert" ]; then
    arguments+=(--tls-cert "$tls_cert" --tls-key "$tls_key")
    if [ -n "$tls_max" ]; then arguments+=(--tls-max "$tls_max"); fi
  fi
  exec "$python" "${arguments[@]}"
}

run_proftpd() {
  [ -z "$listen_fd" ] || die "proftpd binds its address itself: no --listen-fd"
  local proftpd
  proftpd=$(unpacked usr/sbin/proftpd)
  {
    fill proftpd.conf
    if [ -n "$tls_cert" ]; then fill proftpd-tls.conf; fi
  } > "$work/proftpd.conf"
  # -n: in the foreground, as the caller owns the process.
  exec "$proftpd" -n -c "$work/proftpd.conf"
}

run_pure_ftpd() {
  [ -z "$listen_fd" ] || die "pure-ftpd binds its address itself: no --listen-fd"
  local pure_ftpd ftp_home
  pure_ftpd=$(unpacked usr/sbin/pure-ftpd)
  # Port 21 of the address only, in its family alone (-4 or -6), no name look-ups, everyone locked
  # in their folder, anonymous logins read-only.
  local family=-4
  if is_ipv6 "$address"; then family=-6; fi
  local arguments=(-S "$address,21" "$family" -H -A -i)
  if [ -n "$user" ]; then
    # The named user is a virtual user of a password database of this instance, with the served
    # folder as home ("/./": locked in it); the system account's own home is "/". Its line is
    # written here with a SHA-512 crypt hash: pure-pw useradd would hash with Argon2 tuned to take
    # about 2 s. The password goes through standard input, so that it shows on no command line.
    local hash
    hash=$(openssl passwd -6 -stdin < "$password_file")
    printf '%s:%s:%s:%s::%s/./::::::::::::\n' "$user" "$hash" "$(id -u ftp)" "$(id -g nobody)" \
      "$root" > "$work/pureftpd.passwd"
    "$(unpacked usr/bin/pure-pw)" mkdb "$work/pureftpd.pdb" -f "$work/pureftpd.passwd" > /dev/null
    arguments+=(-l "puredb:$work/pureftpd.pdb")
  else
    # Anonymous only: pure-ftpd then logs every user name in as anonymous.
    arguments+=(-e)
  fi
  # -Y 3: TLS required before any login ("421 Sorry, cleartext sessions ... are not accepted",
  # which ends the connection), and no transfer without PROT P (521). A data connection need not
  # resume the control connection's TLS session.
  if [ -n "$tls_cert" ]; then arguments+=(-Y 3 -2 "$tls_cert,$tls_key"); fi
  cap_tls_by_openssl_conf
  # pure-ftpd serves anonymous logins the home folder of the system account ftp and has no setting
  # for another one: in a mount namespace of its own (which ends with its last process), the
  # served folder is mounted over that home, seen by this server alone.
  ftp_home=$(getent passwd ftp | cut -d: -f6)
  [ -d "$ftp_home" ] || die "the account ftp has no home folder (vsftpd's package makes it)"
  exec unshare --mount --propagation private /bin/sh -c \
    'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$root" "$ftp_home" \
    "$pure_ftpd" "${arguments[@]}"
}

run() {
  [ $# -ge 4 ] || die "run needs KIND ADDRESS ROOT WORK"
  local kind=$1 address=$2 root=$3 work=$4
  shift 4
  local user="" password_file="" listen_fd="" tls_cert="" tls_key="" tls_max=""
  while [ $# -gt 0 ]; do
    case $1 in
      --user) user=$2; shift 2 ;;
      --password-file) password_file=$2; shift 2 ;;
      --listen-fd) listen_fd=$2; shift 2 ;;
      --tls-cert) tls_cert=$2; shift 2 ;;
      --tls-key) tls_key=$2; shift 2 ;;
      --tls-max) tls_max=$2; shift 2 ;;
      *) die "unknown option $1" ;;
    esac
  done
  [ -d "$work" ] || die "no folder $work"
  if [[ -n $tls_cert && -z $tls_key || -z $tls_cert && -n $tls_key ]]; then
    die "--tls-cert and --tls-key go together"
  fi
  case $tls_max in "" | 1.2) ;; *) die "--tls-max takes 1.2 only (TLS 1.3 is the default)" ;; esac
  if [ -n "$user" ] && [ -z "$password_file" ] && [[ $kind == pyftpdlib || $kind == pure-ftpd ]]; then
    die "$kind needs --password-file with --user"
  fi
  # vsftpd writes its start-up errors to descriptor 0, so that goes to the log as well.
  exec >> "$work/server.log" 2>&1 0>&1
  chmod 755 "$root"
  case $kind in
    vsftpd) run_vsftpd ;;
    pyftpdlib) run_pyftpdlib ;;
    proftpd) run_proftpd ;;
    pure-ftpd) run_pure_ftpd ;;
    *) die "unknown server kind: $kind" ;;
  esac
}

# True once port 21 of the address answers with a 220 greeting.
greets() {
  local greeting=""
  { exec 3<> "/dev/tcp/$1/21"; } 2> /dev/null || return 1
  read -r -t 2 greeting <&3 || true
  exec 3>&-
  [[ $greeting == 220* ]]
}

# True while the process runs: a server whose parent has gone stays a zombie until the system
# reaps it, and kill -0 still finds that.
running() {
  local state
  state=$(sed -nE 's/^[0-9]+ \(.*\) (.).*/\1/p' "/proc/$1/stat" 2> /dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

start() {
  [ $# -ge 2 ] || die "start needs ADDRESS ROOT"
  local address=$1 root=$2 kind=${3:-vsftpd}
  case $kind in vsftpd | pyftpdlib) ;; *) die "unknown server kind: $kind" ;; esac
  # A server that answers there already would pass for this one.
  if greets "$address"; then
    echo "local-ftp-server.sh: something answers on port 21 of $address already" >&2
    exit 1
  fi
  # The folders of servers that ended without stop (their caller was killed) go first.
  local file
  for file in /tmp/varnel-ftp.*/pid; do
    if [ -f "$file" ] && ! running "$(cat "$file" 2> /dev/null)"; then
      rm -rf -- "${file%/pid}"
    fi
  done
  local work pid
  work=$(mktemp -d /tmp/varnel-ftp.XXXXXX)
  # A session of its own: the server outlives this script, and stop reaches its process group.
  setsid bash "$0" run "$kind" "$address" "$root" "$work" < /dev/null > /dev/null 2>&1 &
  pid=$!
  # stop finds the folder by the PID it is given. Renamed into place, so that no other start sees
  # the file empty and takes the folder for a dead server's.
  echo "$pid" > "$work/pid.new"
  mv "$work/pid.new" "$work/pid"
  for _ in $(seq 1 100); do
    if greets "$address" && running "$pid"; then
      echo "$pid"
      return 0
    fi
    running "$pid" || break
    sleep 0.05
  done
  echo "the $kind server did not start:" >&2
  cat "$work/server.log" >&2 2> /dev/null || true
  stop "$pid"
  exit 1
}

# The PIDs of the vsftpd session processes of the instance in WORK: each runs in a session of its
# own, out of the server's process group, and is known by the exact command line.
vsftpd_sessions() {
  local work=$1 entry program config
  [ -f "$work/vsftpd.conf" ] || return 0
  for entry in /proc/[0-9]*; do
    { IFS= read -r -d '' program && IFS= read -r -d '' config; } 2> /dev/null < "$entry/cmdline" ||
      continue
    if [ "$program" = "$vsftpd" ] && [ "$config" = "$work/vsftpd.conf" ]; then
      echo "${entry#/proc/}"
    fi
  done
}

stop() {
  [ $# -eq 1 ] && [[ $1 =~ ^[0-9]+$ ]] || die "stop needs the PID that start printed"
  local pid=$1 work="" file
  for file in /tmp/varnel-ftp.*/pid; do
    if [ -f "$file" ] && [ "$(cat "$file" 2> /dev/null)" = "$pid" ]; then work=${file%/pid}; fi
  done
  # Only a process that still runs from that folder is ended: the PID may have been reused.
  if [ -n "$work" ] && tr '\0' '\n' 2> /dev/null < "/proc/$pid/cmdline" | grep -qxF -e "$work" \
    -e "$work/vsftpd.conf" -e "$work/server.log"; then
    kill -TERM -- "-$pid" 2> /dev/null || kill -TERM "$pid" 2> /dev/null || true
    for _ in $(seq 1 50); do
      running "$pid" || break
      sleep 0.05
    done
    if running "$pid"; then kill -KILL -- "-$pid" 2> /dev/null || true; fi
  fi
  if [ -n "$work" ]; then
    local session
    for session in $(vsftpd_sessions "$work"); do kill -KILL "$session" 2> /dev/null || true; done
    rm -rf -- "$work"
  fi
}

case ${1:-} in
  start) shift; start "$@" ;;
  stop) shift; stop "$@" ;;
  run) shift; run "$@" ;;
  *)
    echo "usage: $0 start ADDRESS ROOT [vsftpd|pyftpdlib] | stop PID | run KIND ADDRESS ROOT WORK" >&2
    exit 2
    ;;
esac
