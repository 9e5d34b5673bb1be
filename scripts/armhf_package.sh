#!/usr/bin/env bash
# armhf_package.sh BUILD-DIR: builds the Debian package of a cross build for the station and
# checks it: architecture armhf, kestrum_flasher inside, every ELF file in it a 32-bit ARM one.
# Exit 0 when it holds, 1 otherwise.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
shopt -s nullglob
debs=("$out"/*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "armhf package: expected one .deb, cpack made ${#debs[@]}"
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg-deb -f "$deb" Architecture)
echo "   $(basename "$deb"): Architecture $arch"
if [ "$arch" != armhf ]; then
  echo "armhf package: architecture is $arch, not armhf"
  exit 1
fi
dpkg-deb -x "$deb" "$out/root"
if [ -z "$(find "$out/root" -type f -name kestrum_flasher)" ]; then
  echo "armhf package: kestrum_flasher is missing"
  exit 1
fi
bad=0
while IFS= read -r -d '' f; do
  # ELF magic, class 32-bit (1), little endian (1); e_machine at offset 18: 40 (ARM).
  head=$(od -An -tx1 -N20 "$f" | tr -d ' \n')
  case $head in
    7f454c46*)
      if [ "${head:8:4}" != 0101 ] || [ "${head:36:4}" != 2800 ]; then
        echo "armhf package: not a 32-bit ARM program: ${f#"$out/root"}"
        bad=1
      fi
      ;;
  esac
done < <(find "$out/root" -type f -print0)
exit "$bad"
