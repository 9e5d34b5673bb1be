#!/usr/bin/env bash
# Captures one DoIP flash of the simulated ECU and its entity exchanges (identification, status, power mode, unknown payload types) on loopback and checks that tshark decodes it as DoIP and UDS without malformed packets or protocol errors.
# Usage: scripts/tshark_check.sh [build dir]; exit 0 pass, 1 fail, 77 skipped (no tshark or no capture permission).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ecusim_start.sh
build=$(cd "${1:-build}" && pwd)
command -v tshark >/dev/null || { echo "tshark_check: tshark is not installed, skipped"; exit 77; }

work=$(mktemp -d /tmp/kestrum-tshark.XXXXXX)
sim_pid=""
cap_pid=""
cleanup() {
  for pid in $cap_pid $sim_pid; do
    if kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

"$build/sim/kestrum_pkggen" -o "$work/datflash" --inline_size 4096 --extern_size 65536 >"$work/pkggen.txt"
package=$(sed -n 's/^package: //p' "$work/pkggen.txt")
start_ecusim "$work" "$build/sim/kestrum_ecusim" --ip 127.0.0.1 --port 0 --package "$package" \
  --report "$work/report.json" || { echo "tshark_check: no simulated ECU"; exit 1; }

if ! start_capture "$work/flash.pcapng" "tcp port $tcp_port or udp port $udp_port" "$work/tshark.log"; then
  cat "$work/tshark.log"; echo "tshark_check: cannot capture on loopback here, skipped"; exit 77
fi

set +e
"$build/kestrum_flasher" --use_eth --target_ip 127.0.0.1 --target_port "$tcp_port" --datflash_path "$work/datflash" \
  --connect_loop 5 >"$work/flasher.log" 2>&1
rc=$?
set -e
# The entity's UDP and TCP exchanges besides a flash: identification by VIN and by EID (matching
# and not), entity status, diagnostic power mode, an unknown payload type on both, and a
# request after it on the same connection.
python3 - "$tcp_port" "$udp_port" >"$work/entity.log" 2>&1 <<'PY' || { cat "$work/entity.log"; echo "tshark_check: entity exchanges failed"; exit 1; }
import socket, struct, sys
tcp_port, udp_port = int(sys.argv[1]), int(sys.argv[2])
def msg(t, p=b""): return struct.pack(">BBHI", 2, 0xFD, t, len(p)) + p
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(2)
def ask(m, answered=True):
    u.sendto(m, ("127.0.0.1", udp_port))
    if not answered: return None
    return u.recv(512)
vin = b"WVWZZZ1KZSIM00001"
assert ask(msg(0x0003, vin))[2:4] == b"\x00\x04"
ask(msg(0x0003, b"X" * 17), False)
assert ask(msg(0x0002, bytes.fromhex("020000001014")))[2:4] == b"\x00\x04"
ask(msg(0x0002, bytes.fromhex("020000001015")), False)
assert ask(msg(0x4001))[2:4] == b"\x40\x02"
assert ask(msg(0x4003))[2:4] == b"\x40\x04"
assert ask(msg(0x1234))[2:4] == b"\x00\x00"
t = socket.create_connection(("127.0.0.1", tcp_port), timeout=2)
def read():
    h = b""
    while len(h) < 8: h += t.recv(8 - len(h))
    n = struct.unpack(">I", h[4:8])[0]; p = b""
    while len(p) < n: p += t.recv(n - len(p))
    return h + p
t.sendall(msg(0x0005, bytes.fromhex("0E800000000000")))
assert read()[2:4] == b"\x00\x06"
t.sendall(msg(0x1234, b"\xab\xcd"))
assert read()[2:4] == b"\x00\x00"
t.sendall(msg(0x8001, bytes.fromhex("0E80101422F100")))
assert read()[2:4] == b"\x80\x02"
assert read()[12:] == bytes.fromhex("7F2231")
t.close()
PY
sleep 0.5
kill -INT "$cap_pid"; wait "$cap_pid" 2>/dev/null || true
cap_pid=""
if [ "$rc" -ne 0 ]; then tail -n 20 "$work/flasher.log"; echo "tshark_check: flash ended with $rc"; exit 1; fi

decode=(-r "$work/flash.pcapng" -d "tcp.port==$tcp_port,doip" -d "udp.port==$udp_port,doip")
count() { tshark "${decode[@]}" -Y "$1" 2>/dev/null | wc -l; }
doip=$(count doip)
uds=$(count uds)
downloads=$(count "uds.sid == 0x36")
bad_filter='_ws.malformed || _ws.expert.severity == error || (_ws.expert.group == 0x09000000 && _ws.expert.severity >= 0x00600000)'
bad=$(count "$bad_filter")
entity=$(count "doip.type == 0x4002 || doip.type == 0x4004")
echo "tshark_check: $doip DoIP packets, $uds UDS packets ($downloads TransferData), $entity entity status and power mode answers, $bad malformed or protocol errors"
if [ "$bad" -ne 0 ]; then tshark "${decode[@]}" -Y "$bad_filter" -V 2>/dev/null | grep -iE 'expert|malformed' | sort | uniq -c | head -n 20; fi
[ "$doip" -gt 0 ] && [ "$uds" -gt 0 ] && [ "$downloads" -gt 0 ] && [ "$entity" -eq 2 ] && [ "$bad" -eq 0 ]
