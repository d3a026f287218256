#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need. Does nothing when they are
# all installed already, so it costs almost nothing on a prepared machine. Needs root to install.
set -euo pipefail

# Further packages a caller needs (the fuzz script's clang, say) may be named as arguments.
packages=(
  "$@"
  cmake ninja-build g++
  libgtest-dev libgmock-dev libbenchmark-dev
  # Real FTP servers the tests run against; the tests start and stop them themselves.
  vsftpd python3-pyftpdlib
  # Benchmarks and the memory check.
  curl hyperfine time valgrind
)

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
