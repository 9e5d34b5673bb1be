# Several benches from one station: four benches, each a network namespace behind a veth pair
# with kestrum_ecusim at the same IPv4 address and logical address (each with its own VIN),
# announcing itself by broadcast twice a second; the station ends of the pairs sit in the root
# namespace, all in one subnet. quorvel --listen_vam --interface must hear only its own bench's
# ECU. Four flashers with --interface run at once: each bench must be verified, and each
# simulator's report must show routing activations from its own station end only. Then again
# with one bench's connection dropped during the download (its restore finds its own ECU, the
# others go on), and over CAN: four vcan channels, four simulators, four flashers side by side.
. /kestrum/guest_lib.sh

name=benches
flash_possible $name /kestrum/package.txt || exit 0
package=$(sed -n 's/^package: //p' /kestrum/package.txt)
ecu_ip=192.168.50.100
IP=/usr/sbin/ip  # iproute2: veth pairs and moving a link into a namespace

# runs_wait LIMIT PID...: waits for the runs; those still running after LIMIT seconds are killed
# by their PID. Sets rcs to their exit codes in order.
runs_wait() {
  limit=$1
  shift
  ( sleep "$limit"; kill -9 "$@" 2>/dev/null ) &
  guard=$!
  rcs=""
  for p in "$@"; do
    wait "$p"
    rcs="$rcs $?"
  done
  kill $guard 2>/dev/null
  wait $guard 2>/dev/null
}

# routings REPORT: the station end of every routing activation the simulator's REPORT lists
routings() { grep -o 'routing activated for tester 0x0E80 from [0-9.]*' "$1" | sed 's/.* from //'; }

# ---- DoIP: four benches ---------------------------------------------------------------------
veth_ready() {
  if [ ! -x $IP ]; then
    fail "$name: ip from iproute2 is not in the image (install iproute2 on the host)"
    return 1
  fi
  if [ -f /lib/modules/optional ] && grep -qx veth.ko /lib/modules/optional; then
    insmod /lib/modules/veth.ko || { fail "$name: the kernel's veth module does not load"; return 1; }
  elif [ ! -d /sys/module/veth ]; then
    note "$name: the kernel ships no veth module (or it is not known): DoIP benches not run"
    return 1
  fi
}

# benches_up TAG SIM-OPTIONS-OF-BENCH-2: four benches, simulators started (sets sims)
benches_up() {
  tag=$1
  drop=$2
  sims=""
  for k in 1 2 3 4; do
    $IP link add s$k type veth peer name e$k || { fail "$name: cannot create veth pair s$k/e$k"; return 1; }
    $IP addr add 192.168.50.$((10 + k))/24 dev s$k
    $IP link set s$k up
    extra=""
    [ $k = 2 ] && extra=$drop
    rm -f /tmp/ports.$tag$k /tmp/report.$tag$k.json
    # The simulator's own namespace: it waits for its end of the pair, gives it the ECU's address.
    unshare -n sh -c "i=0; until ip link show e$k >/dev/null 2>&1 || [ \$i -gt 2000 ]; do i=\$((i + 1)); usleep 10000; done
      ip link set lo up; ip addr add $ecu_ip/24 dev e$k; ip link set e$k up
      exec kestrum_ecusim --ip $ecu_ip --port 13400 --port_file /tmp/ports.$tag$k --package $package \
        --report /tmp/report.$tag$k.json --vin KSTRMBENCH000000$k --announce_ip 255.255.255.255 \
        --announce_every_ms 500 $extra" 2> /tmp/sim.$tag$k.log &
    sim_pid=$!
    sims="$sims $sim_pid"
    $IP link set e$k netns $sim_pid || { fail "$name: cannot move e$k into the bench's namespace"; return 1; }
    # The first namespace and veth pair after the module loads may take a while on an emulated CPU.
    i=0
    until [ -s /tmp/ports.$tag$k ] || [ $i -gt 1500 ] || ! kill -0 $sim_pid 2>/dev/null; do i=$((i + 1)); usleep 20000; done
    sim_listening $tag$k || return 1
  done
}

benches_down() {
  for p in $sims; do kill -TERM $p 2>/dev/null; done
  for p in $sims; do wait $p 2>/dev/null; done
  for k in 1 2 3 4; do $IP link del s$k 2>/dev/null; done
}

# benches_flash TAG DROPPED-BENCH: four flashers with --interface at once, then the checks
benches_flash() {
  tag=$1
  dropped=$2
  rm -rf /tmp/df.$tag
  cp -r /kestrum/datflash /tmp/df.$tag
  runs=""
  start=$(cut -d' ' -f1 /proc/uptime)
  for k in 1 2 3 4; do
    kestrum_flasher --use_eth --interface s$k --target_ip $ecu_ip --datflash_path /tmp/df.$tag \
      --logfile /tmp/flash.$tag$k.log > /dev/null 2> /tmp/err.$tag$k.log &
    runs="$runs $!"
  done
  runs_wait 240 $runs
  end=$(cut -d' ' -f1 /proc/uptime)
  benches_down
  note "$tag: four flashes took $(awk "BEGIN{printf \"%.1f\", $end - $start}") s together"
  k=0
  for rc in $rcs; do
    k=$((k + 1))
    if [ "$rc" -eq 0 ]; then
      pass "$tag: bench $k flashed over s$k (exit 0)"
    else
      fail "$tag: bench $k exit $rc"
      grep -E 'ERR|WRN' /tmp/flash.$tag$k.log | tail -n 10 | sed 's/^/    /'
      tail -n 5 /tmp/sim.$tag$k.log | sed 's/^/    sim: /'
    fi
    digests_checked "$tag bench $k" /kestrum/package.txt /tmp/report.$tag$k.json
    own=192.168.50.$((10 + k))
    from=$(routings /tmp/report.$tag$k.json | sort -u | tr '\n' ' ')
    count=$(routings /tmp/report.$tag$k.json | wc -l)
    want=1
    [ "$k" = "$dropped" ] && want=2
    if [ "$from" = "$own " ] && [ "$count" -eq $want ]; then
      pass "$tag: bench $k's ECU was routed only for its own station end $own ($count connection(s))"
    else
      fail "$tag: bench $k's ECU was routed for '$from' ($count connections, $want expected from $own)"
    fi
  done
  if [ -n "$dropped" ]; then
    if grep -q '"connections_ended": [1-9]' /tmp/report.$tag$dropped.json &&
       grep -q 'DOIP: Try to restore connection' /tmp/flash.$tag$dropped.log; then
      pass "$tag: bench $dropped lost its connection and restored it to its own ECU"
    else
      fail "$tag: bench $dropped shows no lost and restored connection"
    fi
  fi
}

# announcements_heard TAG: quorvel listens on each station end for 2 s, all four at once; it must
# hear its own bench's ECU (VIN ending in the bench number) and no other.
announcements_heard() {
  tag=$1
  if [ ! -x /kestrum/quorvel ]; then
    note "$tag: quorvel is not in this build: announcements not checked"
    return
  fi
  runs=""
  for k in 1 2 3 4; do
    quorvel --listen_vam --interface s$k --source_port 13400 --target_address 0 --timeout 2 \
      > /tmp/vam.$tag$k.out 2>&1 &
    runs="$runs $!"
  done
  runs_wait 30 $runs
  for k in 1 2 3 4; do
    vins=$(grep '^VIN:' /tmp/vam.$tag$k.out | sort -u)
    if [ -n "$vins" ] && [ "$(echo "$vins" | wc -l)" -eq 1 ] && echo "$vins" | grep -q " 3$k\$"; then
      pass "$tag: quorvel on s$k heard only bench $k's ECU ($(grep -c '^VIN:' /tmp/vam.$tag$k.out) announcements)"
    else
      fail "$tag: quorvel on s$k heard: $(echo $vins)"
    fi
  done
}

if veth_ready; then
  if benches_up benches; then
    announcements_heard benches
    benches_flash benches ""
  else
    benches_down
  fi
  # Bench 2's ECU drops the connection after the third TransferData's response-pending answer,
  # keeps the download and announces itself again.
  if benches_up benches_drop "--drop_after_transfer_data 3 --drop_while_pending --keep_download_on_disconnect --p2_star 0x0BB8"; then
    benches_flash benches_drop 2
  else
    benches_down
  fi
fi

# ---- CAN: four channels ---------------------------------------------------------------------
tag=benches_can
rm -rf /tmp/df.$tag
cp -r /kestrum/datflash /tmp/df.$tag
sims=""
up=1
for k in 1 2 3 4; do
  ip link add dev vcan$k type vcan && ip link set vcan$k up || { fail "$tag: vcan$k set-up"; up=0; break; }
  rm -f /tmp/ports.$tag$k
  kestrum_ecusim --port 0 --port_file /tmp/ports.$tag$k --package "$package" --report /tmp/report.$tag$k.json \
    --can_channel vcan$k 2> /tmp/sim.$tag$k.log &
  sim_pid=$!
  sims="$sims $sim_pid"
  sim_listening $tag$k || { up=0; break; }
done
if [ $up = 1 ]; then
  runs=""
  start=$(cut -d' ' -f1 /proc/uptime)
  for k in 1 2 3 4; do
    kestrum_flasher --can_channel vcan$k --datflash_path /tmp/df.$tag --logfile /tmp/flash.$tag$k.log \
      > /dev/null 2> /tmp/err.$tag$k.log &
    runs="$runs $!"
  done
  runs_wait 240 $runs
  end=$(cut -d' ' -f1 /proc/uptime)
  note "$tag: four flashes took $(awk "BEGIN{printf \"%.1f\", $end - $start}") s together"
fi
for p in $sims; do kill -TERM $p 2>/dev/null; done
for p in $sims; do wait $p 2>/dev/null; done
if [ $up = 1 ]; then
  k=0
  for rc in $rcs; do
    k=$((k + 1))
    if [ "$rc" -eq 0 ]; then
      pass "$tag: vcan$k flashed (exit 0)"
    else
      fail "$tag: vcan$k exit $rc"
      grep -E 'ERR|WRN' /tmp/flash.$tag$k.log | tail -n 10 | sed 's/^/    /'
    fi
    digests_checked "$tag vcan$k" /kestrum/package.txt /tmp/report.$tag$k.json
  done
fi
for k in 1 2 3 4; do ip link del vcan$k 2>/dev/null; done
