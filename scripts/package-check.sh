#!/usr/bin/env bash
# Makes the packages and checks them as a user would meet them.
#
#   scripts/package-check.sh [BUILD-DIR]
#       Linux: configures (when it is not yet) and builds BUILD-DIR (default build-package/, a
#       Release build with the install prefix /usr), makes the Debian package with cpack, checks
#       what it holds, installs it with dpkg, fetches a file with the installed /usr/bin/varnel from
#       a local vsftpd (port 21 of 127.0.0.61) and checks that the Base64 decodes to the file byte
#       for byte, checks that man finds and renders the manual page, builds examples/ftp-progress
#       against the installed library with no prefix given and fetches the same file with it, and
#       removes the package again, also when a step fails.
#   scripts/package-check.sh --windows BUILD-DIR
#       the ZIP of a Windows build folder (the cross build, already built): makes it with cpack
#       and checks what it holds.
#
# Needs root (dpkg, port 21). Refuses to run when a varnel package or a /usr/bin/varnel is on the
# machine already, since removing the package afterwards would then change the machine. Leaves
# nothing in /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."

address=127.0.0.61

fail() {
  echo "package-check: FAILED: $*" >&2
  exit 1
}
step() { echo "package-check: $*"; }

# The version cpack gives the package, read from the build folder's CPack settings.
package_version() {
  sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$1/CPackConfig.cmake"
}

# expect_entries LISTING ENTRY...: each ENTRY (an extended regular expression for a whole path)
# names at least one line of LISTING, a file with one path a line.
expect_entries() {
  local listing=$1 entry
  shift
  for entry in "$@"; do
    grep -qxE -- "$entry" "$listing" || fail "the package has no $entry"
  done
}

# The seams to the operating system and the tool's own texts stay inside the library: the package
# holds none of these headers, nor the per-system folders.
private_headers='(SocketApi|SocketApiSystem|SystemFile|PageMemory|StartUp|VarnelMessages)\.h'

# The headers the package must hold: every public header of the library's folders.
library_headers() {
  local header
  for header in varnel/*/*.h; do
    [[ $(basename "$header") =~ ^$private_headers$ ]] || echo "include/$header"
  done
}

# expect_no_private_headers LISTING: fails when LISTING names a header that is not public.
expect_no_private_headers() {
  if grep -E "/include/varnel/(.*/)?($private_headers|(posix|windows|openssl|none)/.*)$" "$1"; then
    fail "the package holds the library's private headers above"
  fi
}

check_windows() {
  local build=$1 version zip top listing exe
  [ -f "$build/CPackConfig.cmake" ] || fail "$build is not a configured build folder"
  bash scripts/install-deps.sh package
  version=$(package_version "$build")
  zip=$build/varnel-$version-win64.zip
  top=varnel-$version-win64
  local top_re=${top//./\\.}
  step "making $zip"
  rm -f "$zip"
  (cd "$build" && cpack -G ZIP > /dev/null)
  [ -f "$zip" ] || fail "cpack made no $zip"

  # Global, for the trap that removes it after this function has returned.
  scratch=$(mktemp -d /tmp/varnel-package-check.XXXXXX)
  trap 'rm -rf -- "$scratch"' EXIT
  listing=$scratch/listing
  # unzip -l: a header, a rule, then "size date time name" lines, a rule and a total.
  unzip -l "$zip" | awk 'NR > 3 && $1 ~ /^[0-9]+$/ && NF >= 4 { print $4 }' > "$listing"
  cat "$listing"
  local -a expected=(
    "$top_re/bin/varnel\\.exe"
    "$top_re/doc/varnel\\.txt"
    "$top_re/lib/libvarnel\\.a"
    "$top_re/lib/cmake/Varnel/VarnelConfig\\.cmake"
    "$top_re/lib/cmake/Varnel/VarnelConfigVersion\\.cmake"
    "$top_re/lib/cmake/Varnel/VarnelTargets\\.cmake"
    "$top_re/lib/cmake/Varnel/VarnelTargets-[a-z]+\\.cmake"
  )
  # A build with TLS (the preset windows) names the OpenSSL inside varnel.exe.
  local tls
  tls=$(sed -n 's/^VARNEL_TLS:BOOL=//p' "$build/CMakeCache.txt")
  if [ "$tls" = ON ]; then expected+=("$top_re/doc/openssl\\.txt"); fi
  local header
  while read -r header; do expected+=("$top_re/${header//./\\.}"); done < <(library_headers)
  expect_entries "$listing" "${expected[@]}"
  expect_no_private_headers "$listing"
  # Nothing but the folders above, and nothing outside the top folder.
  if grep -vxE "$top_re/((bin|doc|lib|include)/.*)?" "$listing"; then
    fail "the zip holds more than bin/, doc/, lib/ and include/ (above)"
  fi

  unzip -p "$zip" "$top/bin/varnel.exe" | file - | grep -q 'PE32+ executable.*x86-64' ||
    fail "bin/varnel.exe is not a 64-bit Windows program"
  # The text page is plain: no escape sequences or overstrikes from the formatter.
  if unzip -p "$zip" "$top/doc/varnel.txt" | grep -q $'[\x08\x1b]'; then
    fail "doc/varnel.txt holds escape sequences or backspaces"
  fi
  unzip -p "$zip" "$top/doc/varnel.txt" | grep -q '^SYNOPSIS' || fail "doc/varnel.txt is no manual page"
  if [ "$tls" = ON ]; then
    unzip -p "$zip" "$top/doc/openssl.txt" |
      grep -qE '^varnel\.exe holds OpenSSL 3\.[0-9]+\.[0-9]+ \(Debian source package openssl [^)]+\)' ||
      fail "doc/openssl.txt does not name the OpenSSL inside varnel.exe"
    unzip -p "$zip" "$top/doc/openssl.txt" | grep -q 'Apache License' ||
      fail "doc/openssl.txt lacks OpenSSL's license"
  fi
  # A DLL of the compiler's runtime (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll) that
  # the program needs must travel with it, or be linked in statically; Windows has the others.
  local objdump dll
  objdump=$(command -v x86_64-w64-mingw32-objdump || true)
  if [ -n "$objdump" ]; then
    exe=$scratch/varnel.exe
    unzip -p "$zip" "$top/bin/varnel.exe" > "$exe"
    for dll in $("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: \(lib.*\.dll\)$/\1/Ip'); do
      grep -qixF "$top/bin/$dll" "$listing" || fail "varnel.exe needs $dll, which the zip lacks"
    done
  else
    step "no x86_64-w64-mingw32-objdump: the program's DLLs are not checked"
  fi
  step "$zip holds what it should"
}

# --- Linux: the Debian package ---

build=""
installed=""
root=""
pid=""
cleanup() {
  local status=$?
  if [ -n "$pid" ]; then scripts/local-ftp-server.sh stop "$pid" || true; fi
  if [ -n "$root" ]; then rm -rf -- "$root"; fi
  if [ -n "$installed" ]; then
    step "removing the package"
    dpkg -r varnel > /dev/null || status=1
  fi
  if [ "$status" -ne 0 ]; then echo "package-check: failed" >&2; fi
  exit "$status"
}

check_linux() {
  build=${1:-build-package}
  [ "$(id -u)" -eq 0 ] || fail "root is needed (dpkg, port 21)"
  bash scripts/install-deps.sh package
  if dpkg-query -W -f='${Status}' varnel 2> /dev/null | grep -q 'installed'; then
    fail "a varnel package is installed already; remove it first (dpkg -r varnel)"
  fi
  [ ! -e /usr/bin/varnel ] || fail "/usr/bin/varnel exists already and belongs to no package of ours"

  if [ ! -f "$build/CMakeCache.txt" ]; then
    # The preset package (CMakePresets.json), in the folder asked for.
    cmake --preset package -B "$build" > /dev/null
  fi
  step "building in $build"
  cmake --build "$build" > /dev/null
  local version arch deb listing
  version=$(package_version "$build")
  arch=$(dpkg --print-architecture)
  deb=$build/varnel_${version}_$arch.deb
  rm -f "$deb"
  step "making $deb"
  (cd "$build" && cpack -G DEB > /dev/null)
  [ -f "$deb" ] || fail "cpack made no $deb"

  trap cleanup EXIT
  trap 'exit 130' INT TERM
  root=$(mktemp -d /tmp/varnel-package-check.XXXXXX)
  listing=$root/listing
  dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' > "$listing"
  # The library's folder: Debian's multiarch one, or lib/ when the build's prefix was not /usr.
  local libdir='/usr/lib(/[a-z0-9_]+-linux-gnu[a-z0-9_]*)?'
  local -a expected=(
    /usr/bin/varnel
    /usr/share/man/man1/varnel\\.1\\.gz
    "$libdir/libvarnel\\.a"
    "$libdir/cmake/Varnel/VarnelConfig\\.cmake"
    "$libdir/cmake/Varnel/VarnelConfigVersion\\.cmake"
    "$libdir/cmake/Varnel/VarnelTargets\\.cmake"
    "$libdir/cmake/Varnel/VarnelTargets-release\\.cmake"
  )
  local header
  while read -r header; do expected+=("/usr/${header//./\\.}"); done < <(library_headers)
  expect_entries "$listing" "${expected[@]}"
  expect_no_private_headers "$listing"
  if grep -vxE '/usr(/bin(/varnel)?|/include(/varnel(/.*)?)?|/lib(/.*)?)?' "$listing" |
    grep -vxE '/usr/share(/man(/man1(/varnel\.1\.gz)?)?)?'; then
    fail "the package holds more than the files above"
  fi
  dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "the package names no dependencies"
  step "$deb holds what it should"

  step "installing it"
  installed=yes
  dpkg -i "$deb" > /dev/null

  # The installed tool fetches a file, and its Base64 decodes to the file.
  mkdir "$root/serve" "$root/out"
  chmod 755 "$root" "$root/serve"
  head -c 70001 /dev/urandom > "$root/serve/sample.bin"
  chmod 644 "$root/serve/sample.bin"
  pid=$(scripts/local-ftp-server.sh start "$address" "$root/serve")
  /usr/bin/varnel -url "ftp://$address/sample.bin" > "$root/out/fetched" ||
    fail "/usr/bin/varnel exited with $?"
  local ending
  ending=$(tail -c 2 "$root/out/fetched" | od -An -c | tr -d ' ')
  if [ "$(wc -l < "$root/out/fetched")" -ne 1 ] || [ "$ending" != '\r\n' ]; then
    fail "the output is not one line ending in CR LF"
  fi
  tr -d '\r\n' < "$root/out/fetched" | base64 -d | cmp - "$root/serve/sample.bin" ||
    fail "the Base64 the installed varnel printed does not decode to the file"
  step "/usr/bin/varnel fetched ftp://$address/sample.bin; its Base64 decodes to the 70001 bytes"

  # man finds the page where the package put it, and renders it without a warning.
  [ "$(man -w varnel)" = /usr/share/man/man1/varnel.1.gz ] ||
    fail "man -w varnel finds $(man -w varnel 2>&1 || true)"
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -Tutf8 -Z varnel 2>&1 > /dev/null)
  [ -z "$warnings" ] || fail "man varnel warns: $warnings"
  step "man finds /usr/share/man/man1/varnel.1.gz and renders it without warnings"

  # A program built against the installed library, found with no prefix given (nor the user's
  # package registry, which could point into a build folder).
  local example=$build/installed-example
  rm -rf "$example"
  env -u CMAKE_PREFIX_PATH -u Varnel_DIR -u Varnel_ROOT \
    cmake -S examples/ftp-progress -B "$example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF > /dev/null
  local found
  found=$(sed -n 's/^Varnel_DIR:PATH=//p' "$example/CMakeCache.txt")
  [[ $found =~ ^/usr/lib(/[a-z0-9_-]+)?/cmake/Varnel$ ]] ||
    fail "find_package(Varnel) found $found, not the installed package"
  cmake --build "$example" > /dev/null
  local received
  received=$("$example/ftp-progress" "$address" sample.bin 2> /dev/null) ||
    fail "the example built against the package failed"
  [ "$received" = "70001 bytes received" ] || fail "the example printed: $received"
  step "examples/ftp-progress built against $found and fetched the file"
  rm -rf "$example"

  scripts/local-ftp-server.sh stop "$pid"
  pid=""
  step "all checks passed"
}

case ${1:-} in
  --windows)
    [ $# -eq 2 ] || fail "usage: $0 --windows BUILD-DIR"
    check_windows "$2"
    ;;
  -*) fail "usage: $0 [BUILD-DIR] | --windows BUILD-DIR" ;;
  *) check_linux "$@" ;;
esac
