# Shared by the tmux tests of the interactive master: a private tmux server
# with one 80x25 pane running a plain shell, and ways to read the pane.
#
# Source it, then call tmux_start. `t` runs tmux on the private server.

socket="hartmenu-e2e-$$-$RANDOM"
work=$(mktemp -d "${TMPDIR:-/tmp}/hartmenu-e2e.XXXXXX")
t() { tmux -L "$socket" -f /dev/null "$@"; }
cleanup() {
  t kill-server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

pane() { t capture-pane -p -t e2e; }
fail() {
  echo "FAIL: $*"
  echo "---- pane:"
  pane
  exit 1
}
# Polls the pane until it shows the fixed string $1, for at most $2 seconds.
wait_for() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    pane | grep -qF -- "$1" && return 0
    sleep 0.2
  done
  return 1
}
# Waits for every fixed string given after the time limit $1 to be on the
# pane at once.
wait_for_all() {
  local deadline=$((SECONDS + $1))
  shift
  local shown text missing
  while :; do
    shown=$(pane)
    missing=""
    for text in "$@"; do
      if ! grep -qF -- "$text" <<<"$shown"; then
        missing=$text
        break
      fi
    done
    [[ -z $missing ]] && return 0
    ((SECONDS < deadline)) || fail "the screen lacks \"$missing\""
    sleep 0.2
  done
}

# Polls until a whole line of the pane matches the extended regular
# expression $1 (so a command line that merely contains the text does not
# count).
wait_for_line() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    pane | grep -qxE -- "$1" && return 0
    sleep 0.2
  done
  return 1
}
# Starts the server with a plain shell in an 80x25 pane (in directory $1,
# when given).
tmux_start() {
  if ! command -v tmux >/dev/null 2>&1; then
    echo "FAIL: tmux is missing (./check installs it)"
    exit 1
  fi
  t new-session -d -s e2e -x 80 -y 25 -c "${1:-$PWD}" "env PS1='$ ' bash --norc --noprofile" ||
    fail "cannot start tmux"
  wait_for '$' 20 || fail "no shell prompt"
}
# Starts the master program $1 with the options $3 (the port, more options,
# redirections), takes COM1, answers the received-bytes question with No,
# and waits for the main menu. $2 is the marker its exit status is echoed
# with. $1 may start with a command that runs the master ("prlimit
# --fsize=100 -- hartmenu-b").
start_master() {
  local prog=$1 marker=$2 options=$3
  t send-keys -t e2e "clear" Enter
  t send-keys -t e2e "$prog $options; echo \"$marker=\$?\"" Enter
  wait_for "<<  Select Comm Port  >>" 30 || fail "$marker: no port menu"
  t send-keys -t e2e Enter
  wait_for "Display Received Bytes? (y or n)" 20 || fail "$marker: no received-bytes question"
  t send-keys -t e2e Right Enter
  wait_for "<<  Select Desired Function  >>" 20 || fail "$marker: no main menu"
}
# The same on the simulated loop; $3, when given, goes on the command line
# after --simulate.
start_master_on_simulated_loop() {
  start_master "$1" "$2" "--simulate ${3:-}"
}
# From the main menu: "User-Defined Command" (its letter is M) once the
# search is done, command $1 typed, and the outcome $2 (by default "Response
# file written.") acknowledged.
run_user_command() {
  local outcome=${2:-Response file written.}
  wait_for "Enter command number:" 30 || fail "command $1: no command number prompt"
  t send-keys -t e2e "$1" Enter
  wait_for "$outcome" 30 || fail "command $1: no \"$outcome\""
  t send-keys -t e2e Space
}
# Quits the master with N from the main menu and checks its exit status 0.
quit_master() {
  local marker=$1
  wait_for "<<  Select Desired Function  >>" 20 || fail "$marker: no main menu to quit from"
  t send-keys -t e2e N
  wait_for_line "$marker=[0-9]+" 30 || fail "$marker: did not end on N"
  pane | grep -qx "$marker=0" || fail "$marker: exit status not 0"
}
