#!/usr/bin/env bash
# A new tag, descriptor and date written to an instrument of the simulated
# loop of hartmenu-a --simulate, on a real terminal in real time, then read
# back by "Get Field Instrument Characteristics".
#
# Usage: tmux_identity_write.sh HARTMENU
set -u
prog=$1
. "$(dirname "$0")/tmux_lib.sh"
tmux_start

start_master_on_simulated_loop "$prog" status
# "Write Tag, Descriptor, Date to Field Instrument": nothing is selected
# yet, so it searches first (all sixteen addresses).
t send-keys -t e2e J
wait_for "Searching For Field Instruments" 20 || fail "no search"
wait_for "Select an Address to Use:" 120 || fail "no choice after the search"
t send-keys -t e2e 0 Enter

wait_for "Enter Tag to Store in Field" 20 || fail "no tag prompt"
t send-keys -t e2e -l "ft-42a"
# Typed letters are shown in capitals.
wait_for "FT-42A" 10 || fail "the tag is not shown upper-cased"
t send-keys -t e2e Enter
wait_for "Enter Descriptor to Store in Field" 20 || fail "no descriptor prompt"
t send-keys -t e2e -l "outlet flow"
t send-keys -t e2e Enter
wait_for "Enter the date as 3 numbers:" 20 || fail "no date prompt"
t send-keys -t e2e -l "24121999"
wait_for "24,12,1999" 10 || fail "the date field does not show its commas"
t send-keys -t e2e Enter
wait_for "Tag, Descriptor, Date Written" 30 || fail "the write was not confirmed"
t send-keys -t e2e Space

# "Get Field Instrument Characteristics" on the same instrument, no search.
wait_for "<<  Select Desired Function  >>" 20 || fail "no main menu after the write"
t send-keys -t e2e C
wait_for "<<  Field Instrument Condition  >>" 30 || fail "no condition window"
t send-keys -t e2e Space
wait_for "<< Field Instrument Property >>" 30 || fail "no property screen"
for text in " FT-42A" " OUTLET FLOW" " December 24, 1999"; do
  pane | grep -qF -- "$text" || fail "the properties lack \"$text\""
done
t send-keys -t e2e Space

quit_master status
echo "PASS"
