#!/usr/bin/env bash
# Captures one DoIP flash over TLS of the simulated ECU on loopback and checks that tshark, given the flasher's key-log file, decrypts it and decodes every message as DoIP and UDS, none malformed, with the UDS requests equal to the simulated ECU's list.
# Usage: scripts/tshark_tls_check.sh [build dir]; exit 0 pass, 1 fail, 77 skipped (no tshark, openssl or capture permission).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ecusim_start.sh
build=$(cd "${1:-build}" && pwd)
command -v tshark >/dev/null || { echo "tshark_tls_check: tshark is not installed, skipped"; exit 77; }
command -v openssl >/dev/null || { echo "tshark_tls_check: openssl is not installed, skipped"; exit 77; }

work=$(mktemp -d /tmp/kestrum-tshark-tls.XXXXXX)
sim_pid=""
cap_pid=""
cleanup() {
  for pid in $cap_pid $sim_pid; do
    if kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

bash scripts/tls_test_certs.sh "$work/certs"
"$build/sim/kestrum_pkggen" -o "$work/datflash" --inline_size 4096 --extern_size 65536 >"$work/pkggen.txt"
package=$(sed -n 's/^package: //p' "$work/pkggen.txt")
start_ecusim "$work" "$build/sim/kestrum_ecusim" --ip 127.0.0.1 --port 0 --package "$package" \
  --report "$work/report.json" --tls_port 0 --tls_cert "$work/certs/ecu.pem" --tls_key "$work/certs/ecu.key" \
  --tls_client_ca "$work/certs/ca.pem" --tls_required || { echo "tshark_tls_check: no simulated ECU"; exit 1; }
tls_port=$(cut -d' ' -f3 "$work/ports")

if ! start_capture "$work/flash.pcapng" "tcp port $tls_port" "$work/tshark.log"; then
  cat "$work/tshark.log"; echo "tshark_tls_check: cannot capture on loopback here, skipped"; exit 77
fi

set +e
"$build/kestrum_flasher" --use_eth --target_ip 127.0.0.1 --target_port "$tcp_port" --datflash_path "$work/datflash" \
  --connect_loop 5 --tls on --tls_port "$tls_port" --tls_ca "$work/certs/ca.pem" --tls_cert "$work/certs/tester.pem" \
  --tls_key "$work/certs/tester.key" --tls_keylog "$work/keys.log" >"$work/flasher.log" 2>&1
rc=$?
set -e
sleep 0.5
kill -INT "$cap_pid"; wait "$cap_pid" 2>/dev/null || true
cap_pid=""
kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
sim_pid=""
if [ "$rc" -ne 0 ]; then tail -n 20 "$work/flasher.log"; echo "tshark_tls_check: flash ended with $rc"; exit 1; fi

decode=(-r "$work/flash.pcapng" -o "tls.keylog_file:$work/keys.log" -d "tcp.port==$tls_port,tls" -d "tls.port==$tls_port,doip")
count() { tshark "${decode[@]}" -Y "$1" 2>/dev/null | wc -l; }
doip=$(count doip)
uds=$(count uds)
downloads=$(count "uds.sid == 0x36")
bad_filter='_ws.malformed || _ws.expert.severity == error || (_ws.expert.group == 0x09000000 && _ws.expert.severity >= 0x00600000)'
bad=$(count "$bad_filter")
# Application data that did not decode as DoIP: a record that could not be decrypted.
opaque=$(count "tls.record.content_type == 23 && !doip")
echo "tshark_tls_check: $doip DoIP packets, $uds UDS packets ($downloads TransferData), $bad malformed or protocol errors, $opaque undecrypted"
if [ "$bad" -ne 0 ]; then tshark "${decode[@]}" -Y "$bad_filter" -V 2>/dev/null | grep -iE 'expert|malformed' | sort | uniq -c | head -n 20; fi
[ "$doip" -gt 0 ] && [ "$uds" -gt 0 ] && [ "$downloads" -gt 0 ] && [ "$bad" -eq 0 ] && [ "$opaque" -eq 0 ] || exit 1

# The tester's UDS requests in the capture, in order, against the ECU's list (TransferData by
# its first 8 bytes and its length, as the report keeps it).
tshark "${decode[@]}" -Y uds -T json -x --no-duplicate-keys 2>/dev/null >"$work/uds.json"
python3 - "$work/uds.json" "$work/report.json" <<'PY'
import json, sys
packets = json.load(open(sys.argv[1]))
def raws(value):  # "uds_raw": [hex, offset, length, ...] or a list of them
    return [value[0]] if isinstance(value[0], str) else [v[0] for v in value]
captured = []
for p in packets:
    layers = p["_source"]["layers"]
    for hexdata in raws(layers["uds_raw"]):
        data = bytes.fromhex(hexdata)
        if data and data[0] & 0x40 == 0:  # a request (answers carry bit 6 of the service)
            head = data[:8] if data[0] == 0x36 else data
            captured.append((head.hex().upper(), len(data)))
report = json.load(open(sys.argv[2]))
expected = [(r["request"], r["length"]) for r in report["requests"]]
print("tshark_tls_check: %d UDS requests decoded, %d in the ECU's list" % (len(captured), len(expected)))
if captured != expected:
    for i, (a, b) in enumerate(zip(captured, expected)):
        if a != b:
            print("first difference at request %d: captured %s, ECU %s" % (i, a, b))
            break
    sys.exit(1)
conns = report["connections"]
if not conns or not all(c["tls"] for c in conns) or report["violations"]:
    print("tshark_tls_check: a connection without TLS or a violation in the ECU's report")
    sys.exit(1)
PY
