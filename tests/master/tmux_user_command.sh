#!/usr/bin/env bash
# The user-defined command of hartmenu-a on a real terminal, against the
# simulated loop of --simulate, in real time: the master runs in a directory
# of its own that holds two command files; command 34 (damping 2.5 s, with
# four data bytes) and command 16 (final assembly number 70000, no data)
# are sent to the instrument at polling address 0, and each response file
# must hold the reply's data bytes exactly, CR LF line ends included.
#
# Usage: tmux_user_command.sh HARTMENU
set -u
prog=$1
. "$(dirname "$0")/tmux_lib.sh"

files="$work/files"
mkdir -p "$files" || fail "cannot make $files"
printf '4\n40\n20\n0\n0\n' >"$files/34.CMD"
printf '0\n' >"$files/16.CMD"
tmux_start "$files"

start_master_on_simulated_loop "$prog" status
t send-keys -t e2e M
# Nothing is selected yet: the search comes first (all sixteen addresses).
wait_for "Searching For Field Instruments" 20 || fail "no search"
wait_for "Select an Address to Use:" 120 || fail "the search found nothing"
t send-keys -t e2e 0 Enter
run_user_command 34
wait_for "<<  Select Desired Function  >>" 20 || fail "no main menu after command 34"
t send-keys -t e2e M
run_user_command 16
quit_master status

expect_file() {
  local name=$1 expected=$2
  [[ -f $files/$name ]] || fail "$name was not written"
  cmp -s <(printf '%b' "$expected") "$files/$name" ||
    fail "$name holds $(od -c "$files/$name" | head -5)"
}
expect_file 34.RSP '4 (byte count)\r\n40\r\n20\r\n0\r\n0\r\n'
expect_file 16.RSP '3 (byte count)\r\n1\r\n11\r\n70\r\n'
# Only the command and response files: nothing else was left behind.
left=$(cd "$files" && ls -A | sort | tr '\n' ' ')
[[ $left == "16.CMD 16.RSP 34.CMD 34.RSP " ]] || fail "the directory holds $left"
echo "PASS"
