#!/usr/bin/env bash
# Installs the Debian packages that one job needs, and no others. Does nothing when they are all
# installed already, so it costs almost nothing on a prepared machine. Needs root to install.
#
#   scripts/install-deps.sh [GROUP | PACKAGE]...
#
#   build     the compiler and build tools: enough to build the tool and the library
#   demo      build, and vsftpd to serve the sample files (scripts/demo.sh)
#   servers   what the real FTP servers of the tests need besides vsftpd and pyftpdlib: the openssl
#             command (the test PKI, and the TLS client of the servers' own tests), python3-openssl
#             (pyftpdlib's TLS), and the libraries of proftpd with mod_tls and of pure-ftpd, which
#             scripts/fetch-servers.sh unpacks from their packages without installing them
#   memcheck  build, valgrind, and what the tool's table of cases needs: GoogleTest, vsftpd,
#             pyftpdlib and servers (scripts/valgrind-e2e.sh)
#   test      memcheck, Google Benchmark, because the test build compiles the benchmarks too, and
#             iproute2 (the ip command), with which the IPv6 tests give a network namespace of
#             their own more addresses (scripts/test.sh, which runs scripts/fetch-servers.sh too)
#   bench     build, Google Benchmark, vsftpd, curl and time, the fetch benchmark's reference and
#             meter (scripts/bench-fetch.py, bench/)
#   package   build, vsftpd, and dpkg-dev (cpack's dependency list), groff-base and man-db (the
#             manual page), file and unzip (the contents of the packages) (scripts/package-check.sh)
#   all       every group (also when no argument is given)
#
#   windows   build, the MinGW-w64 cross compiler, Wine (without its recommends: the console
#             programs need no desktop), GoogleTest's sources (built for Windows by the test build),
#             and what the Windows checks use: the Linux GoogleTest, vsftpd and pyftpdlib (the
#             table of cases), python3, groff-base, unzip, file (scripts/build-windows.sh,
#             scripts/test-windows.sh), and what building OpenSSL for Windows from Debian's source
#             takes: dpkg-dev (apt-get source), perl and make (scripts/build-openssl-windows.sh)
# Any other argument is a package name, for a caller that needs more (the fuzz script's clang).
set -euo pipefail

declare -A groups=(
  [build]="cmake ninja-build g++ libssl-dev"
  [demo]="build vsftpd"
  # proftpd-core, proftpd-mod-crypto and pure-ftpd conflict with vsftpd, so only the libraries they
  # link are installed (those a minimal Debian may lack); their programs are unpacked elsewhere.
  [servers]="openssl python3-openssl libhiredis0.14 libmemcached11 libmemcachedutil2 libpcre2-8-0
    libpcre2-posix3 libsodium23 libidn2-0 libncursesw6 libacl1 libcap2 libpam0g libssl3"
  # The tests start the real FTP servers themselves.
  [memcheck]="build valgrind libgtest-dev libgmock-dev vsftpd python3-pyftpdlib servers"
  [test]="memcheck libbenchmark-dev iproute2"
  [bench]="build libbenchmark-dev vsftpd curl time hyperfine"
  [package]="demo dpkg-dev groff-base man-db file unzip"
  [windows]="build g++-mingw-w64-x86-64 wine wine64 googletest libgtest-dev libgmock-dev vsftpd
    python3-pyftpdlib python3 groff-base unzip file dpkg-dev perl make"
  [all]="demo memcheck test bench package windows"
)

declare -A wanted=()
packages=()
# add WORD...: a group's members, recursively, or a package once.
add() {
  local word
  for word in "$@"; do
    [ -z "${wanted[$word]:-}" ] || continue
    wanted[$word]=1
    if [ -n "${groups[$word]:-}" ]; then
      # shellcheck disable=SC2086  # a group is a list of words
      add ${groups[$word]}
    else
      packages+=("$word")
    fi
  done
}
if [ $# -eq 0 ]; then add all; else add "$@"; fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: root is needed to install packages" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
