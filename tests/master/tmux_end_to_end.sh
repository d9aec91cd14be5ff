#!/usr/bin/env bash
# hartmenu-a and hartmenu-b on a real terminal: each starts on the simulated
# loop, offers COM1, asks about received bytes, shows the main menu, quits on
# N with status 0 and leaves a shell that still works.
#
# Usage: tmux_end_to_end.sh HARTMENU_A HARTMENU_B
set -u
prog_a=$1
prog_b=$2

. "$(dirname "$0")/tmux_lib.sh"
tmux_start

labels=(
  "Flash LEDs"
  "Select Field Instrument"
  "Get Field Instrument Characteristics"
  "Read Primary Variable"
  "Read Process Variables"
  "Select Primary Variable"
  "Write Primary Variable Control (range, damping)"
  "Calibrate"
  "Write New Polling Address"
  "Write Tag, Descriptor, Date to Field Instrument"
  "Write Message to Field Instrument"
  "Reset Field Instrument"
  "User-Defined Command"
  "Quit"
)

run_one() {
  local prog=$1 marker=$2
  t send-keys -t e2e "clear" Enter
  t send-keys -t e2e "$prog --simulate; echo \"$marker=\$?\"" Enter

  wait_for "<<  Select Comm Port  >>" 30 || fail "$marker: no port menu"
  pane | grep -qF "COM1" || fail "$marker: COM1 not offered"
  pane | grep -qF "COM2" && fail "$marker: more than COM1 offered"
  t send-keys -t e2e Enter

  wait_for "Display Received Bytes? (y or n)" 20 || fail "$marker: no received-bytes question"
  t send-keys -t e2e Right
  t send-keys -t e2e Left
  t send-keys -t e2e Enter

  wait_for "<<  Select Desired Function  >>" 20 || fail "$marker: no main menu"
  # The screen reaches the pane in its own time: read it again until all of
  # it is there, so a half-drawn menu is not taken for a wrong one.
  local wanted=("${labels[@]}"
    "Com Port: COM1   Com Try:"
    "COM1 = simulated loop"
    "RCV BYTES:") # Yes was chosen: the received-bytes label is there.
  local deadline=$((SECONDS + 20)) shown missing
  while :; do
    shown=$(pane)
    missing=""
    for text in "${wanted[@]}"; do
      if ! grep -qF -- "$text" <<<"$shown"; then
        missing=$text
        break
      fi
    done
    [[ -z $missing ]] && break
    ((SECONDS < deadline)) || fail "$marker: main menu screen lacks \"$missing\""
    sleep 0.2
  done

  t send-keys -t e2e N
  wait_for_line "$marker=[0-9]+" 30 || fail "$marker: did not end on N"
  pane | grep -qx "$marker=0" || fail "$marker: exit status not 0"

  # The terminal is given back: no alternate screen, the cursor shown, the
  # arrow keys in normal mode.
  local modes
  deadline=$((SECONDS + 10))
  while :; do
    modes=$(t display-message -p -t e2e '#{alternate_on} #{cursor_flag} #{keypad_cursor_flag}')
    [[ $modes == "0 1 0" ]] && break
    ((SECONDS < deadline)) || fail "$marker: terminal modes after quit are \"$modes\""
    sleep 0.2
  done
  # Echo and line editing are on again.
  local modes_cmd="stty -a | tr -s ' ;' '\\n\\n' | grep -xE -e '-?echo' -e '-?icanon'"
  t send-keys -t e2e "$modes_cmd | LC_ALL=C sort | tr '\\n' ' '; echo \"<tty-$marker\"" Enter
  wait_for_line "echo icanon <tty-$marker" 10 || fail "$marker: echo or icanon off after quit"

  # The terminal is usable again: a command runs and prints.
  t send-keys -t e2e "echo ready-$marker" Enter
  wait_for_line "ready-$marker" 10 || fail "$marker: shell not usable after quit"
}

run_one "$prog_a" exit-a
run_one "$prog_b" exit-b
echo "PASS"
