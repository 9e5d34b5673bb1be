# A DoIP flash over a loopback shaped like a real network: Ethernet MTU, 4 +- 2 ms delay and 3 %
# packet loss by the kernel's netem, against a simulator that writes every DoIP message in small
# pieces with pauses inside headers and payloads. The flash must end with exit 0 and the simulator
# holding the package's block digests. When the kernel ships netem, failing to shape the loopback
# is a failure, not a skip.
. /kestrum/guest_lib.sh

name=doip_netem
flash_possible $name /kestrum/package_small.txt || exit 0
if [ ! -f /lib/modules/optional ]; then
  note "$name: it is not known whether the kernel ships netem (no kernel package to look into): not run"
  exit 0
fi
if ! grep -qx sch_netem.ko /lib/modules/optional; then
  note "$name: the kernel does not ship netem: not run"
  exit 0
fi

# Shaping: lo gets the Ethernet MTU and netem as its root queue, so both directions see it.
tc=/usr/sbin/tc
if ! insmod /lib/modules/sch_netem.ko; then
  fail "$name: the kernel's netem module does not load"
  exit 0
fi
if [ ! -x $tc ]; then
  fail "$name: tc from iproute2 is not in the image (install iproute2 on the host)"
  exit 0
fi
if ! ip link set lo mtu 1500 || ! $tc qdisc add dev lo root netem delay 4ms 2ms loss 3% 2> /tmp/tc.$name.log; then
  fail "$name: cannot shape the loopback: $(cat /tmp/tc.$name.log)"
  exit 0
fi
unshape() {
  $tc qdisc del dev lo root 2>/dev/null
  ip link set lo mtu 65536
}
note "$name: lo: $($tc qdisc show dev lo | head -n 1), mtu $(cat /sys/class/net/lo/mtu)"

package=$(sed -n 's/^package: //p' /kestrum/package_small.txt)
rm -rf /tmp/df.$name /tmp/ports.$name /tmp/report.$name.json
cp -r /kestrum/datflash_small /tmp/df.$name
# P2 2 s and P2* 30 s: a lost segment costs a retransmission of 200 ms or more.
kestrum_ecusim --ip 127.0.0.1 --port 0 --port_file /tmp/ports.$name --package "$package" \
  --report /tmp/report.$name.json --split_writes --p2 0x00C8 --p2_star 0x0BB8 2> /tmp/sim.$name.log &
sim_pid=$!
sim_listening $name || { unshape; exit 0; }
port=$(cut -d' ' -f1 /tmp/ports.$name)

start=$(cut -d' ' -f1 /proc/uptime)
run_limited 240 kestrum_flasher --use_eth --target_ip 127.0.0.1 --target_port "$port" --connect_loop 5 \
  --datflash_path /tmp/df.$name --logfile /tmp/flash.$name.log > /tmp/out.$name.log
rc=$?
end=$(cut -d' ' -f1 /proc/uptime)
kill -TERM $sim_pid 2>/dev/null
wait $sim_pid 2>/dev/null
stats=$($tc -s qdisc show dev lo | sed -n 's/^ *Sent \([0-9]*\) bytes \([0-9]*\) pkt (dropped \([0-9]*\),.*/\2 \3/p' | head -n 1)
sent=${stats% *}
dropped=${stats#* }
unshape

note "$name: flash took $(awk "BEGIN{printf \"%.1f\", $end - $start}") s; netem sent ${sent:-?} packets, dropped ${dropped:-?}"
if [ $rc -eq 0 ]; then
  pass "$name: kestrum_flasher exit 0 over DoIP on a shaped loopback (split writes by the simulator)"
else
  fail "$name: kestrum_flasher exit $rc over DoIP on a shaped loopback"
  grep -E 'ERR|WRN' /tmp/flash.$name.log | tail -n 15 | sed 's/^/    /'
  tail -n 5 /tmp/flash.$name.log | sed 's/^/    /'
  tail -n 12 /tmp/out.$name.log | sed 's/^/    /'
  tail -n 5 /tmp/sim.$name.log | sed 's/^/    sim: /'
fi
digests_checked $name /kestrum/package_small.txt /tmp/report.$name.json
# The shaping was in the path: thousands of packets went through netem and some were lost.
if [ "${sent:-0}" -gt 0 ] && { [ "$sent" -lt 1000 ] || [ "${dropped:-0}" -gt 0 ]; }; then
  pass "$name: netem shaped the flash ($sent packets, $dropped dropped)"
else
  fail "$name: netem did not shape the flash (sent '${sent}', dropped '${dropped}')"
fi
