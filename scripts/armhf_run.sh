#!/usr/bin/env bash
# armhf_run.sh COMMAND [ARGS...]: runs COMMAND with every ARM (armhf) ELF program executable,
# also the ones it starts as child processes, without touching the host: in a private user and
# mount namespace it mounts a binfmt_misc instance of its own (Linux 6.7 and later) and registers
# qemu-arm-static for 32-bit ARM ELF files with the F flag (the interpreter is opened once, at
# registration). Exits 125 with a line saying why when the machine cannot do this.
set -euo pipefail

if [ "${1:-}" != --inside-namespace ]; then
  if ! qemu=$(command -v qemu-arm-static); then
    echo "armhf: qemu-arm-static is not installed (Debian package qemu-user-static)" >&2
    exit 125
  fi
  if ! unshare --user --map-root-user --mount true 2>/dev/null; then
    echo "armhf: cannot create a user and mount namespace here (unprivileged user namespaces disabled?)" >&2
    exit 125
  fi
  exec unshare --user --map-root-user --mount bash "$0" --inside-namespace "$qemu" "$@"
fi
qemu=$2
shift 2

binfmt=/proc/sys/fs/binfmt_misc
if ! mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null; then
  echo "armhf: this kernel ($(uname -r)) cannot mount binfmt_misc in a user namespace (needs Linux 6.7 or later)" >&2
  exit 125
fi
# 32-bit little-endian ARM ELF executables and shared objects (e_machine 40).
magic='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
if ! printf '%s' ":qemu-arm:M::$magic:$mask:$qemu:F" >"$binfmt/register" 2>/dev/null; then
  echo "armhf: cannot register qemu-arm in the namespace's binfmt_misc" >&2
  exit 125
fi
exec "$@"
