#!/usr/bin/env bash
# demo.sh - from a fresh clone: builds dftest and the simulated printer, starts
# the printer and runs dftest against it in this terminal, with the printer's
# paper in view: beside the menus in a tmux session when tmux is there, else
# below dftest's output as each document comes out.
#
# DFDEMO_TMUX=no ./demo.sh   runs it without tmux even when tmux is there.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"

# what the demo needs (a compiler, cmake, CLI11), installed where missing
./tools/setup.sh demo || { echo "demo.sh: the packages above are needed" >&2; exit 1; }

# The build stays quiet unless it fails.
buildlog="$(mktemp)"
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build --target dftest dfsim --parallel; } >"$buildlog" 2>&1; then
    cat "$buildlog" >&2
    rm -f "$buildlog"
    echo "demo.sh: the build failed (its output is above)" >&2
    exit 1
fi
rm -f "$buildlog"

# The printer and dftest share a work directory of their own: the paper, the
# traffic log and the simulator's messages land there.
run="$root/demo-run"
mkdir -p "$run"
cd "$run"

# The printer appends to its roll: what this run prints starts at $paperstart
# (a byte count, so that the paper of earlier runs stays but is not shown).
touch paper.txt
paperstart="$(wc -c <paper.txt)"
paperstart="${paperstart//[[:space:]]/}"

# What is running, for the cleanup: every way out of this script ends it.
simpid=""
watcher=""
tmuxsock=""
tmuxpath=""
paperpane=""
statusfile=""

tm() { tmux -L "$tmuxsock" "$@"; }

cleanup() {
    # dftest first (it closes its link on SIGHUP), the printer last.
    if [ -n "$tmuxsock" ] && tm has-session 2>/dev/null; then
        tm kill-server 2>/dev/null || true
        sleep 0.5
    fi
    if [ -n "$tmuxpath" ]; then rm -f "$tmuxpath"; fi  # the server leaves its socket
    if [ -n "$paperpane" ]; then tmux kill-pane -t "$paperpane" 2>/dev/null || true; fi
    if [ -n "$watcher" ]; then
        kill "$watcher" 2>/dev/null || true
        wait "$watcher" 2>/dev/null || true
    fi
    if [ -n "$simpid" ]; then
        kill "$simpid" 2>/dev/null || true
        wait "$simpid" 2>/dev/null || true
    fi
    if [ -n "$statusfile" ]; then rm -f "$statusfile"; fi
}
trap cleanup EXIT

: >dfsim.out
../build/dfsim --paper paper.txt </dev/null >dfsim.out 2>dfsim.err &
simpid=$!

# The simulator names its device on its first line.
line=""
for _ in $(seq 200); do
    if [ "$(wc -l <dfsim.out)" -ge 1 ]; then
        line="$(head -n 1 dfsim.out)"
        break
    fi
    if ! kill -0 "$simpid" 2>/dev/null; then break; fi
    sleep 0.05
done
dev="$(printf '%s\n' "$line" | grep -o '/dev/[^[:space:]]*' | head -n 1 || true)"
[ -n "$dev" ] || dev="$line"
if [ -z "$dev" ]; then
    echo "demo.sh: the simulated printer did not start:" >&2
    cat dfsim.err >&2
    exit 1
fi

# Runs dftest against the printer in the current directory ($1: the device)
# and returns its status. The library's running trace would bury the menus:
# it goes to trace.txt, and only its error lines (dftest's own among them)
# reach the screen. The trace filter gets its own descriptor, so that its
# process is known and waited for: a process substitution on the command
# itself does not set $! in a script. The function is also run in a tmux pane
# (through declare -f), so it uses nothing of this script but its argument.
run_dftest() {
    local rc=0 tracer
    exec 3> >(tee trace.txt | grep --line-buffered -a '^Error' >&2)
    tracer=$!
    DF_COM1="$1" ../build/dftest 2>&3 || rc=$?
    exec 3>&-
    wait "$tracer" 2>/dev/null || true
    return "$rc"
}

# The part of the roll after byte $1, each document as the printer printed it.
show_paper_from() {
    local size
    size="$(wc -c <paper.txt)" || return 0
    size="${size//[[:space:]]/}"
    [ "$size" -gt "$1" ] || return 0
    printf '\n---- the printer'"'"'s paper (demo-run/paper.txt) ----\n'
    tail -c +"$(($1 + 1))" paper.txt | head -c "$((size - $1))"
}

# Without a paper pane: watches the roll and shows each new document below
# dftest's output once it has stopped growing (the printer writes a whole
# document at once; the pause puts it after dftest's own lines). On SIGTERM
# it shows what is left and ends.
watch_paper() {
    local shown="$paperstart" last=-1 size stop=0
    trap 'stop=1' TERM
    while :; do
        size="$(wc -c <paper.txt 2>/dev/null)" || size="$shown"
        size="${size//[[:space:]]/}"
        if [ "$stop" = 1 ] || { [ "$size" -gt "$shown" ] && [ "$size" -eq "$last" ]; }; then
            show_paper_from "$shown"
            shown="$size"
        fi
        [ "$stop" = 0 ] || exit 0
        last="$size"
        sleep 0.2
    done
}

# Quotes a word for /bin/sh.
shq() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

# The paper pane: the roll from this run's start, as it grows.
papercmd="echo The printer paper, demo-run/paper.txt:; echo; exec tail -c +$((paperstart + 1)) -f paper.txt"

# tmux: a session of our own (own server socket, no user configuration), or,
# inside a tmux session already, a pane beside this one.
mode=plain
if [ "${DFDEMO_TMUX:-yes}" != no ] && [ -t 0 ] && [ -t 1 ] && command -v tmux >/dev/null 2>&1; then
    if [ -n "${TMUX:-}" ]; then mode=pane; else mode=session; fi
fi

cat <<EOF
The simulated printer is on $dev.
  its paper:        demo-run/paper.txt
  the traffic log:  demo-run/LogFile.txt
  the library's trace: demo-run/trace.txt (only its error lines come to the screen)
EOF
case "$mode" in
session) cat <<EOF
dftest runs in a tmux session, the printer's paper beside it (Ctrl-b o moves
between the panes, Ctrl-b [ scrolls the paper, q ends the scrolling).
Key 0 in dftest's main menu ends dftest, the session and the printer;
leaving the session (Ctrl-b d) ends them too.
EOF
    ;;
pane) cat <<EOF
dftest runs here, the printer's paper in a pane beside it.
Key 0 in its main menu ends it, closes the paper pane and stops the printer.
EOF
    ;;
*) cat <<EOF
Each document the printer prints is shown below dftest's output as it comes out.
dftest starts now; key 0 in its main menu ends it and stops the printer.
EOF
    ;;
esac
if [ -t 0 ]; then
    read -r -p "Press Enter to start... " _
fi

rc=""
if [ "$mode" = session ]; then
    rows=24 cols=80
    if size="$(stty size 2>/dev/null)"; then read -r rows cols <<<"$size"; fi
    tmuxsock="dfdemo-$$"
    statusfile="$(mktemp)"
    # dftest starts only once this terminal is attached (the hook signals the
    # channel its pane waits on): when tmux cannot use the terminal, nothing
    # has run and dftest runs here instead. The pane writes "started" to the
    # status file, then dftest's status, and ends the server when dftest ends.
    # Ctrl-C in the pane is for dftest alone (it sets its own handler): the
    # pane's shell and the trace filter ignore it and so see dftest's end.
    body="$(declare -f run_dftest)"$'\n''run_dftest "$1"'
    panecmd="trap '' INT QUIT; tmux -L $(shq "$tmuxsock") wait-for dfdemo-go;"
    panecmd+=" echo started >$(shq "$statusfile");"
    panecmd+=" bash -c $(shq "$body") dftest $(shq "$dev"); echo \$? >$(shq "$statusfile");"
    panecmd+=" tmux -L $(shq "$tmuxsock") kill-server"
    # SHELL: the panes' commands are run by /bin/sh, whatever the user's shell.
    if SHELL=/bin/sh tmux -L "$tmuxsock" -f /dev/null new-session -d -s dfdemo -n dftest \
            -x "$cols" -y "$rows" -c "$run" "$panecmd" 2>/dev/null; then
        tmuxpath="$(tm display-message -p '#{socket_path}' 2>/dev/null || true)"
        if [ "$cols" -ge 90 ]; then
            tm split-window -h -d -l 44 -t dfdemo -c "$run" "$papercmd"
        else
            tm split-window -v -d -l "$(( rows / 3 > 8 ? rows / 3 : 8 ))" -t dfdemo -c "$run" "$papercmd"
        fi
        tm set-option -g status-left ' dfdemo ' \; \
           set-option -g status-right ' 0 in the main menu ends the demo | Ctrl-b o: other pane ' \; \
           set-option -g status-right-length 70 \; \
           set-hook -g client-attached 'wait-for -S dfdemo-go'
        tm attach-session -t dfdemo || true
        # Back here when dftest has ended the server, when the session was
        # left (Ctrl-b d), or at once when tmux could not use this terminal.
        if tm has-session 2>/dev/null; then
            tm kill-server 2>/dev/null || true  # dftest closes its link on SIGHUP
            sleep 0.5
        fi
        tmuxsock=""
        rc="$(cat "$statusfile" 2>/dev/null || true)"
        case "$rc" in
        '') echo "demo.sh: tmux could not use this terminal; dftest runs without the paper pane."
            mode=plain ;;
        started) rc="" ;;  # dftest was ended with the session
        esac
    else
        tmuxsock=""
        echo "demo.sh: tmux could not start a session; dftest runs without the paper pane."
        mode=plain
    fi
fi

if [ "$mode" = pane ]; then
    target=()
    if [ -n "${TMUX_PANE:-}" ]; then target=(-t "$TMUX_PANE"); fi
    paperpane="$(tmux split-window -h -d -l 44 "${target[@]}" -c "$run" \
                 -P -F '#{pane_id}' "$papercmd" 2>/dev/null || true)"
    if [ -n "$paperpane" ]; then
        rc=0
        run_dftest "$dev" || rc=$?
        tmux kill-pane -t "$paperpane" 2>/dev/null || true
        paperpane=""
    else
        echo "demo.sh: no room for a paper pane here; dftest runs without it."
        mode=plain
    fi
fi

if [ "$mode" = plain ]; then
    watch_paper &
    watcher=$!
    rc=0
    run_dftest "$dev" || rc=$?
    # What is left of the roll comes now, after dftest's last screen.
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    watcher=""
fi

echo
if [ -n "$rc" ]; then
    echo "dftest ended (status $rc)."
else
    echo "dftest was ended with the tmux session."
fi
echo "The printer's paper is in demo-run/paper.txt, the traffic log in demo-run/LogFile.txt,"
echo "the library's trace in demo-run/trace.txt."
case "$rc" in
''|*[!0-9]*) exit 1 ;;
*) exit "$rc" ;;
esac
