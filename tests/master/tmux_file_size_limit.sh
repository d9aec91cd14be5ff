#!/usr/bin/env bash
# The master under a file-size limit (ulimit -f; here prlimit, which sets
# the same limit in bytes), on a real terminal against the simulated loop,
# with a trace and the user-defined command. A write past the limit fails
# instead of killing the program: the trace stops once and says so when the
# master ends, and reads back with tshark up to where it stopped; a response
# file too big for the limit is not written, the earlier one stays as it
# was and nothing of the new one is left; a small one is still written; the
# master goes on and quits with status 0.
#
# Usage: tmux_file_size_limit.sh HARTMENU
set -u
prog=$1
. "$(dirname "$0")/tmux_lib.sh"

command -v prlimit >/dev/null 2>&1 || fail "prlimit is missing (./check installs util-linux)"
command -v tshark >/dev/null 2>&1 || fail "tshark is missing (./check installs it)"
files="$work/files"
mkdir -p "$files" || fail "cannot make $files"
# Command 12 reads the 24-byte message: a response file of over 100 bytes.
# Command 16 reads the 3-byte final assembly number: one of 28 bytes.
printf '0\n' >"$files/12.CMD"
printf '0\n' >"$files/16.CMD"
printf '1 (byte count)\r\n7\r\n' >"$files/12.RSP"
# 100 bytes: the trace's first block fits, its second does not.
limit=100
tmux_start "$files"

start_master_on_simulated_loop "prlimit --fsize=$limit -- $prog" status \
  "--trace trace.pcapng 2>err.txt"
t send-keys -t e2e M
wait_for "Select an Address to Use:" 120 || fail "the search found nothing"
t send-keys -t e2e 0 Enter
run_user_command 12 "Couldn't open response file"
wait_for "<<  Select Desired Function  >>" 20 || fail "no main menu after command 12"
t send-keys -t e2e M
run_user_command 16
quit_master status

cmp -s <(printf '1 (byte count)\r\n7\r\n') "$files/12.RSP" ||
  fail "12.RSP was changed: $(od -c "$files/12.RSP" | head -3)"
cmp -s <(printf '3 (byte count)\r\n1\r\n11\r\n70\r\n') "$files/16.RSP" ||
  fail "16.RSP holds $(od -c "$files/16.RSP" | head -3)"
left=$(cd "$files" && ls -A | sort | tr '\n' ' ')
[[ $left == "12.CMD 12.RSP 16.CMD 16.RSP err.txt trace.pcapng " ]] || fail "the directory holds $left"
grep -qxF "$(basename "$prog"): trace trace.pcapng stopped: File too large (it holds the traffic up to then)" \
  "$files/err.txt" || fail "the trace's stop was not said: $(cat "$files/err.txt")"
# Whole blocks only: tshark reads the file without a complaint.
tshark -r "$files/trace.pcapng" >"$work/tshark.txt" 2>&1 || fail "tshark: $(cat "$work/tshark.txt")"
size=$(stat -c %s "$files/trace.pcapng")
((size > 0 && size <= limit)) || fail "the trace holds $size bytes"
echo "PASS"
