#!/usr/bin/env bash
# Two TARVEs on this machine in one tmux session, linked by the default
# line: the keys of both operators are typed as a person would type them (C
# connected, D play, a key at the launch prompt, S statistics), then the
# session is yours. Without a terminal (CI), both final screens are printed
# and the exit code says whether both games stayed in step.
#
# TARVE's screen is 80 columns by 25 rows, and the session fits the terminal
# it is started in: side by side when each pane gets 80 columns, else one
# above the other when each gets 25 rows (tmux's status line takes one more),
# else a window each. Started inside tmux, it attaches there in the same
# pane, with a prefix key of its own (Ctrl-a, or Ctrl-b when yours is
# Ctrl-a), so that your own tmux keeps its keys and your panes are left as
# they are.
#
#   scripts/demo.sh            build if needed, run, attach
#   DEMO_ATTACH=0 scripts/demo.sh   run and print, never attach
#   TARVE_DEFAULT_PORT=N scripts/demo.sh   the default line on port N (23410
#                              unset): two demos at once each on a port of
#                              their own
#
# It needs only what the program needs (scripts/setup.sh: cmake, ninja, g++,
# tmux); the tests' tools are not needed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${TARVE_DEMO_BUILD:-$root/build}

say() { printf 'demo: %s\n' "$*" >&2; }

# ---- build -------------------------------------------------------------------
bash scripts/setup.sh
jobs=$(( $(nproc) > 6 ? 6 : $(nproc) ))
if [ ! -f "$build/build.ninja" ]; then
  say "configuring $build"
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
say "building tarve and VELT.EXE"
ninja -C "$build" -j"$jobs" tarve velt >/dev/null

# ---- two game directories --------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/tarve-demo.XXXXXX")
for side in left right; do
  mkdir -p "$work/$side"
  cp sample/* "$work/$side/"
  cp "$build/VELT.EXE" "$work/$side/VELT.EXE"
done

# A tmux server of our own, so that nothing of the caller's sessions or their
# environment gets in: TARVE_LINE unset is the default line. TMUX is unset for
# it, since the caller may be inside a tmux of their own.
sock="tarve-demo-$$"
session=demo
tm() { env -u TMUX tmux -L "$sock" "$@"; }
cleanup() {
  tm kill-server 2>/dev/null || true
  rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$sock"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

start_tarve() {  # directory -> the command line of a pane
  printf 'cd %q && exec env -u TARVE_LINE -u TARVE_FAULTS %q' "$1" "$build/tarve"
}

# ---- the layout -----------------------------------------------------------------
# The size of the terminal the demo runs in, else (CI, no terminal) room for
# two screens side by side. A tmux client's status line takes one row of it.
cols=162 rows=41
if size=$( (stty size </dev/tty) 2>/dev/null) && [ -n "$size" ]; then
  rows=${size% *} cols=${size#* }
fi
screen_cols=80 screen_rows=25
height=$((rows > 2 ? rows - 1 : 1))
if [ "$cols" -ge $((2 * screen_cols + 1)) ] && [ "$height" -ge "$screen_rows" ]; then
  layout=side-by-side
elif [ "$cols" -ge "$screen_cols" ] && [ "$height" -ge $((2 * screen_rows + 1)) ]; then
  layout=stacked
else
  layout=windows
fi
if [ "$cols" -lt "$screen_cols" ] || [ "$height" -lt "$screen_rows" ]; then
  say "this terminal is ${cols}x${rows}: TARVE's 80x25 screen will not fit whole"
fi

tm -f /dev/null new-session -d -s "$session" -n left -x "$cols" -y "$height" "$(start_tarve "$work/left")"
tm set-option -g remain-on-exit on >/dev/null
tm set-option -t "$session" history-limit 20000 >/dev/null
left=$(tm display-message -p -t "$session" '#{pane_id}')
# The first instance listens on the default port; give it a moment before
# the second one calls it.
sleep 0.5
case $layout in
  side-by-side) split=(split-window -h) ;;
  stacked) split=(split-window -v) ;;
  windows) split=(new-window -n right) ;;
esac
right=$(tm "${split[@]}" -P -F '#{pane_id}' -t "$session" "$(start_tarve "$work/right")")
where() { tm display-message -p -t "$1" '#{pane_width}x#{pane_height} in window #{window_index}'; }
say "layout $layout: left pane $(where "$left"), right pane $(where "$right")"

screen() { tm capture-pane -p -J -S -20000 -t "$1"; }

wait_for() {  # pane text seconds
  local pane=$1 text=$2 limit=$3 waited=0
  until screen "$pane" | grep -qF -- "$text"; do
    if [ "$waited" -ge $((limit * 10)) ]; then
      say "no \"$text\" in pane $pane after $limit s"
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

count_of() {  # pane text -> how often it is on the pane
  screen "$1" | grep -cF -- "$2" || true
}

key() {  # pane key: one key press, then a pause as a person leaves between keys
  tm send-keys -t "$1" "$2"
  sleep 0.3
}

drive() {
  local p
  for p in "$left" "$right"; do
    wait_for "$p" "Press any key to continue..." 20 || return 1
    key "$p" Space
  done
  for p in "$left" "$right"; do
    wait_for "$p" "'C'onnected already" 20 || return 1
    key "$p" c
  done
  for p in "$left" "$right"; do
    wait_for "$p" "Main Menu" 20 || return 1
  done
  say "both connected; D on the left, then on the right"
  key "$left" d
  key "$right" d
  for p in "$left" "$right"; do
    wait_for "$p" "Press ESC to abort, or any other key to continue..." 60 || return 1
  done
  say "both synchronised; a key at each launch prompt"
  key "$left" Space
  key "$right" Space
  for p in "$left" "$right"; do
    wait_for "$p" "Returned from VELT" 600 || return 1
  done
  say "both games are over; S for the statistics"
  for p in "$left" "$right"; do
    key "$p" s
    wait_for "$p" "UART line status" 20 || return 1
  done
}

result=0
if ! drive; then
  result=1
fi
for p in "$left" "$right"; do
  if [ "$(count_of "$p" "VELT: in step:")" -lt 1 ]; then
    result=1
  fi
done
if [ "$result" -eq 0 ]; then
  say "both games stayed in step"
else
  say "the demo did not go through"
fi

if [ "${DEMO_ATTACH:-1}" != 0 ] && [ -t 0 ] && [ -t 1 ]; then
  # Yours now: quit each TARVE with Q; the session ends with the second.
  tm set-option -g remain-on-exit off >/dev/null
  prefix=C-b
  if [ -n "${TMUX:-}" ]; then
    # Inside the caller's tmux, whose prefix would otherwise take ours.
    prefix=C-a
    [ "$(tmux show-options -gv prefix 2>/dev/null)" = C-a ] && prefix=C-b
    tm set-option -g prefix "$prefix" >/dev/null
    tm bind-key "$prefix" send-prefix
    say "inside your tmux: the demo's own tmux answers ${prefix/C-/Ctrl-}, yours keeps its keys"
  fi
  keys=${prefix/C-/Ctrl-}
  if [ "$layout" = windows ]; then
    move="$keys n moves between the two windows (left, right)"
  else
    move="$keys o moves between the panes"
  fi
  say "attaching: $move, Q quits a TARVE, $keys d leaves them running"
  tm attach -t "$session" || true
  if tm has-session -t "$session" 2>/dev/null; then
    trap - EXIT
    say "still running: env -u TMUX tmux -L $sock attach -t $session  (game directories in $work)"
  fi
  exit "$result"
fi

for p in "$left" "$right"; do
  name=left
  [ "$p" = "$right" ] && name=right
  printf '\n===== %s TARVE: the game =====\n' "$name"
  screen "$p" | grep '^VELT: ' | grep -v '^VELT: tic [0-9]* of' || true
  printf '\n===== %s TARVE: the screen now =====\n' "$name"
  tm capture-pane -p -J -t "$p" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'

done
exit "$result"
