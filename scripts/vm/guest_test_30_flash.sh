# Full flashes over vcan0: kestrum_flasher programs kestrum_ecusim's sample package with classic
# CAN, with CAN FD and with 29-bit identifiers; then a few requests refused or left unanswered. Each must end with exit 0 and the simulator
# holding the package's block digests; the candump log must show every ISO-TP frame padded
# with 0xAA in both directions, the requests and answers on their identifiers, and the cyclic
# tester present 02 3E 80 AA AA AA AA AA about once per cycle while the flash runs, not after.
. /kestrum/guest_lib.sh

if [ ! -x /kestrum/kestrum_ecusim ] || [ ! -s /kestrum/package.txt ]; then
  note "kestrum_ecusim or the sample package is not in this build: full flash over CAN not run"
  exit 0
fi
if [ ! -e /kestrum/flash_ready ]; then
  note "the flash sequencer is not in this build yet: full flash over CAN not run"
  exit 0
fi
package=$(sed -n 's/^package: //p' /kestrum/package.txt)
digests=$(sed -n 's/^block: .* sha256 \([0-9A-Fa-f]*\)$/\1/p' /kestrum/package.txt)

# sim_up NAME SIM-OPTIONS: a fresh copy of the package in /tmp/df.NAME and the simulator on vcan0
# (sets sim_pid); fails the row when it does not start.
sim_up() {
  name=$1
  shift
  rm -rf /tmp/df.$name /tmp/ports.$name
  cp -r /kestrum/datflash /tmp/df.$name
  kestrum_ecusim --port 0 --port_file /tmp/ports.$name --package "$package" --report /tmp/report.$name.json \
    --can_channel vcan0 "$@" 2> /tmp/sim.$name.log &
  sim_pid=$!
  i=0
  until [ -s /tmp/ports.$name ] || [ $i -gt 500 ] || ! kill -0 $sim_pid 2>/dev/null; do i=$((i + 1)); usleep 20000; done
  if [ ! -s /tmp/ports.$name ]; then
    fail "$name: kestrum_ecusim did not start: $(tail -n 3 /tmp/sim.$name.log)"
    kill -9 $sim_pid 2>/dev/null
    wait $sim_pid 2>/dev/null
    return 1
  fi
}

# flash NAME PHY FUNC RESP CHECK-OPTIONS -- OPTIONS (shared by the flasher and the simulator)
flash() {
  name=$1 phy=$2 func=$3 resp=$4 check=$5
  shift 5
  sim_up $name "$@" || return
  dump_start /tmp/bus.$name.log || return
  start=$(cut -d' ' -f1 /proc/uptime)
  run_limited 150 kestrum_flasher --can_channel vcan0 "$@" --datflash_path /tmp/df.$name --logfile /tmp/flash.$name.log
  rc=$?
  end=$(cut -d' ' -f1 /proc/uptime)
  dump_stop 5  # two and a half tester present cycles: none may come after the flash
  kill -TERM $sim_pid 2>/dev/null
  wait $sim_pid 2>/dev/null

  note "$name: flash took $(awk "BEGIN{printf \"%.1f\", $end - $start}") s, $(wc -l < /tmp/bus.$name.log) frames"
  if [ $rc -eq 0 ]; then
    pass "$name: kestrum_flasher exit 0"
  else
    fail "$name: kestrum_flasher exit $rc"
    grep -E 'ERR|WRN' /tmp/flash.$name.log | tail -n 15 | sed 's/^/    /'
    tail -n 5 /tmp/flash.$name.log | sed 's/^/    /'
  fi
  missing=0
  for d in $digests; do
    if grep -qi "\"sha256\": \"$d\", \"check\": \"ok\"" /tmp/report.$name.json; then
      note "$name: simulator holds block sha256 $d (check ok)"
    else
      missing=$((missing + 1))
    fi
  done
  if [ -s /tmp/report.$name.json ] && [ $missing -eq 0 ] && [ -n "$digests" ]; then
    pass "$name: simulator memory digests match the package"
  else
    fail "$name: $missing block digests missing in the simulator's report"
  fi
  if canlog_check /tmp/bus.$name.log --isotp $phy --isotp $func --isotp $resp --expect $phy --expect $func \
      --expect $resp --tp $func:2000 --window $phy --marker 7F1 $check | sed 's/^/    /'; then
    pass "$name: bus log (padding, identifiers, tester present)"
  else
    fail "$name: bus log (padding, identifiers, tester present)"
  fi
}

flash classic 714 700 77E ""
flash canfd 714 700 77E "--fd" --use_canfd 72:64:1
flash ext29 18DA10F1 18DB33F1 18DAF110 "" \
  --tester_phy_req_id 0x18DA10F1 --tester_func_req_id 0x18DB33F1 --ecu_resp_id 0x18DAF110

# refused NAME RULE: the simulator refuses (or leaves unanswered) one request of the flash by
# RULE (--refuse). The flasher must end with result 5 and the FATAL ERROR banner, and after the
# refused request only communication control and DTC setting on and one reset may follow.
refused() {
  name=$1 rule=$2
  # Short answer times only where the ECU stays silent, so the run ends soon; a refusal that is
  # answered keeps the ECU's usual times, as the emulated machine may be slow.
  case $rule in
    *:none) timing="--p2 0x0014 --p2_star 0x0005" ;;
    *) timing="" ;;
  esac
  sim_up $name --refuse "$rule" $timing || return
  run_limited 60 kestrum_flasher --can_channel vcan0 --datflash_path /tmp/df.$name --logfile /tmp/flash.$name.log
  rc=$?
  kill -TERM $sim_pid 2>/dev/null
  wait $sim_pid 2>/dev/null
  report=/tmp/report.$name.json
  injected=$(sed -n 's/.*"injected_faults": \[{"t_ms": [0-9]*, "request": "\([0-9A-F]*\)".*/\1/p' $report)
  after=$(sed -n 's/.*"request": "\([0-9A-F]*\)", "answers".*/\1/p' $report |
    awk -v f="$injected" 'seen { print } $0 == f && !seen { seen = 1 }' | tr '\n' ' ')
  extra=$(echo $after | tr ' ' '\n' | grep -vE '^(288001|8581|110[12]|3E)' | head -n 3 | tr '\n' ' ')
  if [ $rc -eq 5 ] && grep -q 'FATAL ERROR' /tmp/flash.$name.log && [ -n "$injected" ] && [ -z "$extra" ] &&
     echo "$after" | grep -q '288001' && echo "$after" | grep -q '8581' && echo "$after" | grep -q '1101'; then
    pass "$name: refused $injected, result 5, restored and reset ($after)"
  else
    fail "$name: exit $rc, refused '$injected', after it: $after"
    grep -E 'ERR' /tmp/flash.$name.log | tail -n 8 | sed 's/^/    /'
  fi
}

refused refuse_extended 1003:22
refused silent_programming 1002:none
refused refuse_key 2712:35
refused refuse_erase 3101FF00:72
refused refuse_download 34:70
