#!/usr/bin/env bash
# Builds OpenSSL's static libraries for 64-bit Windows (MinGW-w64) from Debian's own source package,
# once per machine: the Windows build links them into varnel.exe, so the program still needs no DLL
# beside it (it imports ws2_32, crypt32, user32 and advapi32 of the system).
#
#   scripts/build-openssl-windows.sh [DIR]      default build-windows-openssl/ at the repository's root
#
# DIR holds apt/ (a private apt configuration and state: a deb-src list made from the mirrors this
# machine already uses, its package lists and the downloaded source), src/ (the unpacked, patched
# source) and install/ (lib/ and include/ only, OpenSSL's install_dev), which the preset windows
# names as OPENSSL_ROOT_DIR, with OpenSSL's LICENSE.txt and the stamp. It stands beside build-windows/, so it outlives that folder being
# deleted. A later run whose stamp (install/varnel-openssl.stamp) names the version Debian offers
# now does nothing, and without the network it keeps the libraries it has. The machine's own apt
# settings and lists are left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:-build-windows-openssl}")
apt_dir=$dir/apt
install_dir=$dir/install
stamp=$install_dir/varnel-openssl.stamp
mingw=x86_64-w64-mingw32

mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial"
# The deb-src lines: every mirror and suite the machine's apt reads its binary lists from, for
# Debian's own archive (so the security suite, which carries OpenSSL's fixes, is among them).
: > "$apt_dir/sources.list"
apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
  sort -u | while read -r uri suite component; do
    case $uri in
      */debian/ | */debian-security/)
        echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite $component" \
          >> "$apt_dir/sources.list"
        ;;
    esac
  done
if [ ! -s "$apt_dir/sources.list" ]; then
  echo "build-openssl-windows: apt reads no list from Debian's archive on this machine" >&2
  exit 1
fi
apt_private=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::archives=$apt_dir/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root" -q)

# The versions on offer, newest first. A mirror may lack a version's files for a while (the
# security suite's .dsc has been seen missing while its Packages list named it): each is tried in
# turn, and the newest that downloads whole is the one built. Already downloaded files are kept in
# download/ and not fetched again. Without the network, the libraries built before stay.
versions=()
if apt-get "${apt_private[@]}" update > "$apt_dir/update.log" 2>&1; then
  mapfile -t versions < <(apt-cache "${apt_private[@]}" showsrc openssl |
    sed -n 's/^Version: //p' | sort -u -r -V)
fi
built=$(cat "$stamp" 2>/dev/null || true)
if [ "${#versions[@]}" -eq 0 ] && [ -n "$built" ]; then
  echo "build-openssl-windows: OpenSSL $built for Windows in $install_dir (Debian not reached)"
  exit 0
fi
mkdir -p "$dir/download"
version=
for candidate in "${versions[@]}"; do
  if [ "$candidate" = "$built" ]; then
    echo "build-openssl-windows: OpenSSL $built for Windows in $install_dir"
    exit 0
  fi
  # apt-get checks each file against the signed Release file's hashes.
  if (cd "$dir/download" && apt-get "${apt_private[@]}" source --download-only "openssl=$candidate") \
    > "$apt_dir/source.log" 2>&1; then
    version=$candidate
    break
  fi
  echo "build-openssl-windows: openssl $candidate is not on the mirror whole; trying an older one"
done
if [ -z "$version" ]; then
  echo "build-openssl-windows: no openssl source package could be fetched (see $apt_dir)" >&2
  exit 1
fi

started=$(date +%s)
# dpkg-source (dpkg-dev) unpacks it with its Debian patches applied.
rm -rf "$dir/src"
src=$dir/src/openssl-${version%%-*}
mkdir -p "$dir/src"
dpkg-source -x "$dir/download/openssl_${version#*:}.dsc" "$src" > "$apt_dir/unpack.log" 2>&1 || {
  echo "build-openssl-windows: openssl $version cannot be unpacked (see $apt_dir/unpack.log)" >&2
  exit 1
}

# Static libraries only, with the posix thread model's compiler the Windows build uses, and the
# providers inside libcrypto (no modules to load at run time). install_dev installs lib/ and include/.
rm -rf "$install_dir"
(
  cd "$src"
  ./Configure mingw64 no-shared no-module no-tests "--cross-compile-prefix=$mingw-" \
    CC=gcc-posix CXX=g++-posix "--prefix=$install_dir" "--openssldir=$install_dir/ssl" \
    --libdir=lib
  make -j2 build_libs
  make install_dev
  # Its license travels with varnel.exe (the Windows zip's doc/openssl.txt).
  cp LICENSE.txt "$install_dir/LICENSE.txt"
) > "$dir/build.log" 2>&1 || {
  echo "build-openssl-windows: the build failed (see $dir/build.log)" >&2
  exit 1
}
echo "$version" > "$stamp"
echo "build-openssl-windows: OpenSSL $version for Windows in $install_dir," \
  "built in $(($(date +%s) - started)) s"
