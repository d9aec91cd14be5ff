#!/usr/bin/env bash
# The read screens of hartmenu-a on a real terminal, against the simulated
# loop of --simulate (a revision 5 instrument at polling address 0, a
# revision 7 one at 1), in real time.
#
# Usage: tmux_read_screens.sh HARTMENU characteristics|process-variables
#   characteristics     the search from "Get Field Instrument
#                       Characteristics", address 1 chosen, its condition
#                       and its properties
#   process-variables   "Read Process Variables" on address 0: the values
#                       change while it runs, and q leaves it
set -u
prog=$1
scenario=$2
. "$(dirname "$0")/tmux_lib.sh"
tmux_start

# The search polls all sixteen addresses, three times where none answers.
search_and_choose() {
  wait_for "Searching For Field Instruments" 20 || fail "no search"
  wait_for_all 120 "Responses occurred at the" "    0, 1, " "Select an Address to Use:"
  t send-keys -t e2e "$1" Enter
}

start_master_on_simulated_loop "$prog" status
case $scenario in
  characteristics)
    t send-keys -t e2e C
    search_and_choose 1
    wait_for_all 30 "<<  Field Instrument Condition  >>" "Hit any key to resume"
    pane | grep -qF "Polling Addr in Use:  1" || fail "address 1 not shown in the status window"
    t send-keys -t e2e Space
    wait_for_all 30 "<< Field Instrument Property >>" \
      "Endress&Hauser" " TT-202" " REACTOR TEMP" " November 21, 2001" \
      " SIMULATED TEMPERATURE XMTR" " 11  22  0  1  2" "Hit any key to resume"
    t send-keys -t e2e Space
    ;;
  process-variables)
    t send-keys -t e2e E
    search_and_choose 0
    wait_for_all 30 "<<  Process Variables  >>" "Hit 'q' key to exit function" "kPA" "degC"
    # The primary variable is on screen row 9, its value in columns 41-53
    # (tmux counts rows from 0 as well).
    row9() { pane | sed -n '10p' | cut -c41-53; }
    first=$(row9)
    changed=""
    for _ in $(seq 1 40); do
      sleep 0.5
      now=$(row9)
      if [[ -n ${now// /} && $now != "$first" ]]; then
        changed=$now
        break
      fi
    done
    [[ -n $changed ]] || fail "the primary variable stayed at \"$first\""
    # Only q leaves; Q does not.
    t send-keys -t e2e Q
    sleep 1.5
    pane | grep -qF "<<  Process Variables  >>" || fail "Q left the monitor"
    t send-keys -t e2e q
    ;;
  *)
    fail "unknown scenario $scenario"
    ;;
esac
quit_master status
echo "PASS"
