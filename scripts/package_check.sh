#!/usr/bin/env bash
# Builds the Debian package of a built tree (cpack -G DEB), checks its contents and that the
# programs start (--version) from a `cmake --install` prefix and from the unpacked package.
# Usage: scripts/package_check.sh [BUILD_DIR]   (default: build). Exits 0 when all is well.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
programs=(kestrum_flasher quorvel kestrum_ecusim kestrum_pkggen)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

cmake --build "$build" >/dev/null
rm -f "$build"/kestrum_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$build"/kestrum_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no kestrum_*.deb in $build"
echo "package: $deb"
dpkg-deb --info "$deb" >"$work/info" || fail "dpkg-deb cannot read $deb"
grep -q '^ Package: kestrum$' "$work/info" || fail "package name"
grep -q '^ Architecture: ' "$work/info" || fail "no architecture"
grep -q '^ Depends: .*libxml2' "$work/info" || fail "no dependency on libxml2"
dpkg-deb --contents "$deb" >"$work/contents"

# Man pages are part of every native package (the test script installs help2man); a cross
# build cannot run its programs to generate them.
want_man=yes
[ -n "${CMAKE_CROSSCOMPILING_EMULATOR:-}" ] && want_man=no
[ "$want_man" = no ] || [ -d "$build/man" ] || fail "no man pages generated in $build (is help2man installed?)"
for p in "${programs[@]}"; do
  grep -q " ./usr/bin/$p\$" "$work/contents" || fail "usr/bin/$p missing"
  if [ "$want_man" = yes ]; then
    grep -q " ./usr/share/man/man1/$p.1.gz\$" "$work/contents" || fail "man page of $p missing"
    zcat "$build/man/$p.1.gz" | grep -q '^\.SH OPTIONS' || fail "man page of $p has no options"
  fi
done
[ "$want_man" = yes ] || echo "man pages not checked (cross build)"

# The programs start from the package's tree and from an install prefix.
dpkg-deb -x "$deb" "$work/root"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for dir in "$work/root/usr/bin" "$work/prefix/bin"; do
  for p in "${programs[@]}"; do
    out=$(${CMAKE_CROSSCOMPILING_EMULATOR:-} "$dir/$p" --version 2>&1) || fail "$dir/$p --version failed: $out"
    [ -n "$out" ] || fail "$dir/$p --version printed nothing"
    echo "  $p: $out"
  done
done
echo "package check passed"
