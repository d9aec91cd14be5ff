#!/usr/bin/env bash
# hartmenu-b on a real terminal against hartsim's HART-IP server, in real
# time: the master takes COM1 = hartip://127.0.0.1:PORT, searches, shows an
# instrument's characteristics and quits; its trace, read back with tshark,
# holds the session and every frame as they went over TCP.
#
# Usage: tmux_hartip.sh HARTMENU HARTSIM
set -u
prog=$1
sim=$2
. "$(dirname "$0")/tmux_lib.sh"
tmux_start

# The simulator on a free port; its first line is its URL.
"$sim" --hartip 127.0.0.1:0 --default-loop >"$work/sim.out" 2>&1 &
sim_pid=$!
stop_sim() {
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  cleanup
}
trap stop_sim EXIT
for _ in $(seq 1 100); do
  url=$(head -1 "$work/sim.out")
  [[ $url == hartip://* ]] && break
  sleep 0.1
done
[[ $url =~ ^hartip://127\.0\.0\.1:([0-9]+)$ ]] || fail "hartsim printed \"$url\""
port=${BASH_REMATCH[1]}

start_master "$prog" status "--port $url --trace $work/hartip.pcapng"
wait_for_all 20 "COM1 = $url (TCP)"
# No modem behind the port: no lamps to flash.
t send-keys -t e2e A
wait_for_all 20 "No LEDs to Flash" "there is no modem"
t send-keys -t e2e Space

wait_for "<<  Select Desired Function  >>" 20 || fail "no main menu after Flash LEDs"
t send-keys -t e2e C
wait_for "Searching For Field Instruments" 20 || fail "no search"
# The addresses nobody answers are said by the server at once.
wait_for_all 20 "Responses occurred at the" "    0, 1, " "Select an Address to Use:"
t send-keys -t e2e 1 Enter
wait_for_all 30 "<<  Field Instrument Condition  >>" "Hit any key to resume"
pane | grep -qF "Polling Addr in Use:  1" || fail "address 1 not shown in the status window"
t send-keys -t e2e Space
wait_for_all 30 "<< Field Instrument Property >>" \
  "Endress&Hauser" " TT-202" " REACTOR TEMP" " SIMULATED TEMPERATURE XMTR" " 11  22  0  1  2"
t send-keys -t e2e Space
quit_master status

# The trace: the TCP connection, the session, the frames and their
# verdicts, the session closed at the end.
command -v tshark >/dev/null 2>&1 || fail "tshark is missing (./check installs it)"
fields=$(tshark -r "$work/hartip.pcapng" -d "tcp.port==$port,hart_ip" -T fields -E separator=/t \
  -e tcp.dstport -e hart_ip.message_type -e hart_ip.message_id -e hart_ip.pt.command \
  -e frame.comment 2>&1) || fail "tshark cannot read the trace: $fields"
requests() { awk -F'\t' -v id="$1" '$2 == "0" && $3 == id' <<<"$fields" | wc -l; }
[[ $(requests 0) == 1 ]] || fail "not one Session Initiate: $fields"
[[ $(requests 1) == 1 ]] || fail "not one Session Close: $fields"
commands=$(awk -F'\t' '$2 == "0" && $3 == "3" { print $4 }' <<<"$fields" | sort -u | tr '\n' ' ')
[[ $commands == "0 12 13 16 " ]] || fail "the frames sent were commands $commands"
# Every request went to the server's port, and the replies taken were
# judged as on the line.
awk -F'\t' '$2 == "0" && $1 != port { bad = 1 } END { exit bad }' port="$port" <<<"$fields" ||
  fail "a request went elsewhere than port $port"
accepted=$(grep -c $'\taccepted$' <<<"$fields")
((accepted >= 5)) || fail "only $accepted replies accepted in the trace: $fields"
grep -qF "connection opened" <<<"$fields" || fail "no connection in the trace"
echo "PASS"
