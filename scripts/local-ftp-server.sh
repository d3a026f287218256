#!/usr/bin/env bash
# The one way this project starts a real FTP server: vsftpd (default) or pyftpdlib, read-only, on
# port 21 of a loopback address, serving a folder to anonymous logins (and to one named user when
# asked). The demo, scripts/bench-fetch.py and the C++ test fixture
# (tests/support/RealFtpServer.cpp, which the memcheck and Wine runs use too) all go through it. The settings live in
# scripts/ftp-server/vsftpd.conf (a template, with the reasons for each) and
# scripts/ftp-server/pyftpdlib-server.py. Needs root (port 21).
#
#   local-ftp-server.sh start ADDRESS ROOT [vsftpd|pyftpdlib]
#       starts a server in the background in a folder /tmp/varnel-ftp.XXXXXX of its own, waits
#       until it greets and prints its PID
#   local-ftp-server.sh stop PID
#       ends the server that start printed, with its session processes, and removes its folder
#   local-ftp-server.sh run vsftpd|pyftpdlib ADDRESS ROOT WORK [--user NAME] [--password-file FILE]
#                          [--listen-fd N]
#       writes the configuration into the existing folder WORK and becomes the server, in the
#       foreground, logging to WORK/server.log: for a caller that owns the process (the test
#       fixture waits for it and ends it itself). --user lets that system account log in as well
#       (vsftpd through PAM; pyftpdlib with the password read from FILE). --listen-fd hands
#       pyftpdlib a socket already bound to ADDRESS:21 and listening.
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

# Writes WORK/vsftpd.conf from the template.
write_vsftpd_config() {
  local address=$1 root=$2 work=$3 local_enable=$4 line
  mkdir -p "$work/empty"
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line//@ADDRESS@/$address}
    line=${line//@ROOT@/$root}
    line=${line//@WORK@/$work}
    line=${line//@LOCAL_ENABLE@/$local_enable}
    printf '%s\n' "$line"
  done < "$here/ftp-server/vsftpd.conf" > "$work/vsftpd.conf"
}

run() {
  [ $# -ge 4 ] || die "run needs KIND ADDRESS ROOT WORK"
  local kind=$1 address=$2 root=$3 work=$4
  shift 4
  local user="" password_file="" listen_fd=""
  while [ $# -gt 0 ]; do
    case $1 in
      --user) user=$2; shift 2 ;;
      --password-file) password_file=$2; shift 2 ;;
      --listen-fd) listen_fd=$2; shift 2 ;;
      *) die "unknown option $1" ;;
    esac
  done
  [ -d "$work" ] || die "no folder $work"
  # vsftpd writes its start-up errors to descriptor 0, so that goes to the log as well.
  exec >> "$work/server.log" 2>&1 0>&1
  chmod 755 "$root"
  case $kind in
    vsftpd)
      [ -z "$listen_fd" ] || die "vsftpd binds its address itself: no --listen-fd"
      write_vsftpd_config "$address" "$root" "$work" "$([ -n "$user" ] && echo YES || echo NO)"
      # The configuration file on the command line is how the sessions of this instance are told
      # from those of any other (see stop).
      exec "$vsftpd" "$work/vsftpd.conf"
      ;;
    pyftpdlib)
      local arguments=("$here/ftp-server/pyftpdlib-server.py" "$root" --log "$work/server.log")
      if [ -n "$listen_fd" ]; then
        arguments+=(--listen-fd "$listen_fd")
      else
        arguments+=(--address "$address")
      fi
      if [ -n "$user" ]; then arguments+=(--user "$user" --password-file "$password_file"); fi
      exec "$python" "${arguments[@]}"
      ;;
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
