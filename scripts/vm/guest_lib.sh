# Helpers of the guest test scripts (sourced inside the VM): result lines the host counts.
pass() { echo "KVM-RESULT PASS $*"; }
fail() { echo "KVM-RESULT FAIL $*"; }
note() { echo "KVM-NOTE $*"; }

# Starts `candump -L` on vcan0 into $1 (sets dump_pid, dump_file) and returns once it sees the
# bus: a probe frame on 0x7F0 is sent until it shows up in the log.
dump_start() {
  dump_file=$1
  candump -L vcan0 > "$dump_file" &
  dump_pid=$!
  i=0
  until grep -q ' 7F0#' "$dump_file"; do
    cansend vcan0 7F0#00
    i=$((i + 1))
    [ $i -gt 200 ] && { fail "candump did not start"; return 1; }
    usleep 20000
  done
}

# Sends the end marker (0x7F1), keeps listening $1 more seconds, then stops candump once the
# marker is in the log.
dump_stop() {
  cansend vcan0 7F1#00
  sleep "${1:-0}"
  i=0
  until grep -q ' 7F1#' "$dump_file" || [ $i -gt 200 ]; do i=$((i + 1)); usleep 20000; done
  kill "$dump_pid" 2>/dev/null
  wait "$dump_pid" 2>/dev/null
}

# Runs a command with a time limit, killing it (by its pid) when it overruns; returns its status.
run_limited() {
  limit=$1
  shift
  "$@" &
  cmd_pid=$!
  ( sleep "$limit"; kill -9 $cmd_pid 2>/dev/null ) &
  guard_pid=$!
  wait $cmd_pid
  status=$?
  kill $guard_pid 2>/dev/null
  wait $guard_pid 2>/dev/null
  return $status
}

# flash_possible NAME PACKAGE-LIST: true when the simulator, the package list and the flash
# sequencer are in this build; otherwise notes why NAME is not run.
flash_possible() {
  if [ ! -x /kestrum/kestrum_ecusim ] || [ ! -s "$2" ]; then
    note "$1: kestrum_ecusim or the sample package is not in this build: not run"
    return 1
  fi
  [ -e /kestrum/flash_ready ] && return 0
  note "$1: the flash sequencer is not in this build yet: not run"
  return 1
}

# sim_listening NAME: waits (10 s at most) for the simulator sim_pid to write /tmp/ports.NAME;
# when it does not, fails NAME with the simulator's last lines from /tmp/sim.NAME.log and ends it.
sim_listening() {
  i=0
  until [ -s /tmp/ports.$1 ] || [ $i -gt 500 ] || ! kill -0 $sim_pid 2>/dev/null; do i=$((i + 1)); usleep 20000; done
  [ -s /tmp/ports.$1 ] && return 0
  fail "$1: kestrum_ecusim did not start: $(tail -n 3 /tmp/sim.$1.log)"
  kill -9 $sim_pid 2>/dev/null
  wait $sim_pid 2>/dev/null
  return 1
}

# digests_checked NAME PACKAGE-LIST REPORT: passes NAME when the simulator's report holds every
# block digest of the package list with its check ok, fails it otherwise.
digests_checked() {
  digests=$(sed -n 's/^block: .* sha256 \([0-9A-Fa-f]*\)$/\1/p' "$2")
  missing=0
  for d in $digests; do
    grep -qi "\"sha256\": \"$d\", \"check\": \"ok\"" "$3" || missing=$((missing + 1))
  done
  if [ -s "$3" ] && [ $missing -eq 0 ] && [ -n "$digests" ]; then
    pass "$1: simulator memory digests match the package"
  else
    fail "$1: $missing block digests missing in the simulator's report"
  fi
}
