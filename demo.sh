#!/usr/bin/env bash
# demo.sh - from a fresh clone: builds dftest and the simulated printer, starts
# the printer and runs dftest against it in this terminal.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"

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
: >dfsim.out
../build/dfsim --paper paper.txt </dev/null >dfsim.out 2>dfsim.err &
simpid=$!
stop_sim() {
    kill "$simpid" 2>/dev/null || true
    wait "$simpid" 2>/dev/null || true
}
trap stop_sim EXIT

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

cat <<EOF
The simulated printer is on $dev.
  its paper:        demo-run/paper.txt   (watch it: tail -f demo-run/paper.txt)
  the traffic log:  demo-run/LogFile.txt
  the library's trace: demo-run/trace.txt (only its error lines come to the screen)
dftest starts now; key 0 in its main menu ends it and stops the printer.
EOF
if [ -t 0 ]; then
    read -r -p "Press Enter to start... " _
fi

# The library's running trace would bury the menus: it goes to a file, and
# only its error lines (dftest's own among them) reach the screen.
# The trace filter gets its own descriptor, so that its process is known: a
# process substitution on the command itself does not set $! in a script,
# where waiting on $! would wait for the simulator instead.
exec 3> >(tee trace.txt | grep --line-buffered -a '^Error' >&2)
tracer=$!
set +e
DF_COM1="$dev" ../build/dftest 2>&3
rc=$?
set -e
exec 3>&-
wait "$tracer" 2>/dev/null || true

echo
echo "dftest ended (status $rc)."
echo "The printer's paper is in demo-run/paper.txt, the traffic log in demo-run/LogFile.txt,"
echo "the library's trace in demo-run/trace.txt."
exit "$rc"
