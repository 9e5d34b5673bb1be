# Traced runs over vcan0 (--trace): classic CAN, CAN FD and 29-bit identifiers. Each reads the
# ECU's identifications (requests, multi-frame answers with flow control, the broadcast
# manager's tester present; no download, to keep the VM stage short). The trace's CAN frames,
# read from its pcapng blocks, must be exactly the frames candump saw on the bus while the
# flasher ran (identifiers, FD flags and data, in order), and the run report must name the
# file with that count. (That tshark decodes the frames as ISO-TP and UDS is checked
# on the host, tests/logging/trace_test.cpp.)
. /kestrum/guest_lib.sh

flash_possible trace /kestrum/package.txt || exit 0
package=$(sed -n 's/^package: //p' /kestrum/package.txt)

# The CAN frames of a pcapng file (SocketCAN link type), one per line as candump -L writes
# them: ID#DATA for classic frames, ID##<flags>DATA for FD frames (flags with FDF, 0x04).
trace_frames() {
  od -An -v -tx1 "$1" | awk '
    function hex(s,   v, i) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
    function u32(o) { return hex(b[o + 3] b[o + 2] b[o + 1] b[o]) }
    { for (i = 1; i <= NF; i++) b[n++] = $i }
    END {
      at = 0; ifc = 0
      while (at + 12 <= n) {
        type = u32(at); len = u32(at + 4)
        if (len < 12) break
        if (type == 1) link[ifc++] = hex(b[at + 9] b[at + 8])
        if (type == 6 && link[u32(at + 8)] == 227) {
          d = at + 28
          ext = hex(b[d]) >= 128
          id = (ext ? hex(b[d]) - 128 : hex(b[d])) * 16777216 + hex(b[d + 1] b[d + 2] b[d + 3])
          text = ext ? sprintf("%08X", id) : sprintf("%03X", id)
          flags = hex(b[d + 5])
          if (int(flags / 4) % 2 == 1) text = text "##" sprintf("%X", flags)
          else text = text "#"
          for (k = 0; k < hex(b[d + 4]); k++) text = text toupper(b[d + 8 + k])
          print text
        }
        at += len
      }
    }'
}

traced() {
  name=$1
  shift
  rm -f /tmp/ports.$name /tmp/trace.$name.pcapng
  kestrum_ecusim --port 0 --port_file /tmp/ports.$name --package "$package" --report /tmp/sim.$name.json \
    --can_channel vcan0 "$@" 2> /tmp/sim.$name.log &
  sim_pid=$!
  sim_listening $name || return
  dump_start /tmp/bus.$name.log || return
  run_limited 60 kestrum_flasher --can_channel vcan0 "$@" --read_idents --logfile /tmp/flash.$name.log \
    --trace /tmp/trace.$name.pcapng --report /tmp/run.$name.json
  rc=$?
  dump_stop 0
  kill -TERM $sim_pid 2>/dev/null
  wait $sim_pid 2>/dev/null
  [ $rc -eq 0 ] || { fail "$name: traced run ended with $rc"; tail -n 5 /tmp/flash.$name.log | sed 's/^/    /'; return; }
  sed -n 's/^([0-9.]*) vcan0 //p' /tmp/bus.$name.log | grep -vE '^7F[01]#' > /tmp/bus.$name.frames
  trace_frames /tmp/trace.$name.pcapng > /tmp/trace.$name.frames
  frames=$(wc -l < /tmp/trace.$name.frames)
  if [ "$frames" -gt 0 ] && cmp -s /tmp/bus.$name.frames /tmp/trace.$name.frames; then
    pass "$name: the trace holds the $frames frames of the bus, in order"
  else
    fail "$name: trace ($frames frames) and bus ($(wc -l < /tmp/bus.$name.frames) frames) differ"
    diff /tmp/bus.$name.frames /tmp/trace.$name.frames | head -n 6 | sed 's/^/    /'
  fi
  if grep -q "\"trace\": {\"file\": \"/tmp/trace.$name.pcapng\", \"records\": $frames," /tmp/run.$name.json; then
    pass "$name: the run report names the trace and its $frames frames"
  else
    fail "$name: the run report does not name the trace with $frames frames"
  fi
}

traced trace_classic
traced trace_canfd --use_canfd 72:64:1
traced trace_ext29 --tester_phy_req_id 0x18DA10F1 --tester_func_req_id 0x18DB33F1 --ecu_resp_id 0x18DAF110
