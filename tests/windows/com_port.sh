#!/bin/sh
# com_port.sh DFSIM DFTEST DFTEST_EXE CANCEL_EXE IDENTITY_EXE - the Win32 serial line under Wine,
# against the Linux dfsim on a pty that Wine maps to COM5:
#   - dftest.exe prints the three sample receipts over COM5 and the traffic
#     log is byte for byte the Linux dftest's on the same printer;
#   - while dftest.exe has the port, the pty runs at the speed it set
#     (9600, where a pty starts at 38400) and a second opener is refused;
#   - dfsim killed and started again behind the same name is reopened: the
#     next sequence reaches the new printer;
#   - a call that waits for a printer fallen silent (dfsim stopped) is ended
#     by dfp_Cancel from another thread within 2 s (tests/windows/cancel.c);
#   - a reopen that finds another device under COM5 refuses it, and takes
#     the printer's adapter when it is back (tests/windows/identity.cpp).
# Wine runs in a fresh prefix of its own (WINEDEBUG=-all); every process this
# starts is stopped by its pid.
set -eu
dfsim=$1 dftest=$2 dftest_exe=$3 cancel_exe=$4 identity_exe=$5
keys='41x2x3x00'          # the transactions menu: the three sample receipts, then out

tmp=$(mktemp -d)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    WINEPREFIX=$tmp/wine wineserver -k 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
export WINEPREFIX=$tmp/wine WINEDEBUG=-all
fail() { echo "FAIL: $*"; exit 1; }

# dfsim NAME: starts the Linux printer behind the link $tmp/NAME (its state
# in $tmp/NAME.state), sets $sim to its pid and $pty to its pty
start_dfsim() {
    : >"$tmp/$1.out"
    "$dfsim" --verbose --link "$tmp/$1" --state "$tmp/$1.state" >"$tmp/$1.out" 2>"$tmp/$1.err" &
    sim=$!
    pids="$pids $sim"
    i=0
    while [ ! -s "$tmp/$1.out" ]; do
        i=$((i + 1)); [ $i -lt 100 ] || fail "dfsim did not start"; sleep 0.1
    done
    pty=$(head -n 1 "$tmp/$1.out")
}

# Wine's prefix, with COM5 mapped to the link (Wine opens what it names at
# each CreateFile, so a new pty behind the link is what a reopen finds)
wineboot -i >/dev/null 2>&1 || true
map_com5() {
    wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$1" /f >/dev/null 2>&1
    wineserver -k 2>/dev/null || true
    wineboot >/dev/null 2>&1 || true   # the server again, its output not ours
}

# 1. the same bytes on the line as the Linux dftest's
start_dfsim linux
mkdir "$tmp/lin"
(cd "$tmp/lin" && printf '%s' "$keys" | timeout 120 "$dftest" --device "$tmp/linux" >out.txt 2>err.txt) ||
    fail "the Linux dftest failed: $(tail -n 3 "$tmp/lin/err.txt")"
kill "$sim"; wait "$sim" 2>/dev/null || true

start_dfsim win
map_com5 "$tmp/win"
# a first run that only opens the port and leaves, while Wine's own
# services finish starting (the printer's answers must not be late for the
# run that is compared)
mkdir "$tmp/warm" "$tmp/win32"
(cd "$tmp/warm" && printf 0 | timeout 120 wine "$dftest_exe" --device COM5 >out.txt 2>err.txt) ||
    fail "dftest.exe could not open COM5: $(tail -n 3 "$tmp/warm/err.txt")"
kill "$sim"; wait "$sim" 2>/dev/null || true
rm -f "$tmp/win.state"
start_dfsim win
(cd "$tmp/win32" && printf '%s' "$keys" | timeout 120 wine "$dftest_exe" --device COM5 >out.txt 2>err.txt) ||
    fail "dftest.exe over COM5 failed: $(tail -n 3 "$tmp/win32/err.txt")"
cmp "$tmp/lin/LogFile.txt" "$tmp/win32/LogFile.txt" ||
    { diff "$tmp/lin/LogFile.txt" "$tmp/win32/LogFile.txt" | head -n 20; fail "the traffic logs differ"; }
n=$(grep -c 'Wykonano' "$tmp/win32/out.txt" || true)
[ "$n" -ge 20 ] || fail "dftest.exe finished only $n commands"
echo "ok: the three receipts over COM5 under Wine: $(wc -c <"$tmp/win32/LogFile.txt") bytes of traffic log, the same as Linux's"

# 2. while dftest.exe holds the port: its speed, and a second opener
mkfifo "$tmp/keys"
mkdir "$tmp/held"
(cd "$tmp/held" && exec timeout 120 wine "$dftest_exe" --device COM5 <"$tmp/keys" >out.txt 2>err.txt) &
held=$!
pids="$pids $held"
exec 3>"$tmp/keys"
i=0
until grep -q 'Zakonczenie pracy' "$tmp/held/out.txt" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 300 ] || fail "dftest.exe did not come to its menu"; sleep 0.1
done
speed=$(stty -F "$pty" speed)
[ "$speed" = 9600 ] || fail "the pty runs at $speed, not 9600"
echo "ok: the pty's speed is the one set: $speed"
mkdir "$tmp/second"
status=0
(cd "$tmp/second" && printf 0 | timeout 60 wine "$dftest_exe" --device COM5 >out.txt 2>err.txt) || status=$?
[ "$status" = 255 ] || fail "a second opener got status $status, not 255"
grep -q 'in use by another program' "$tmp/second/err.txt" || fail "the second opener was not told the port is in use"
echo "ok: a second opener is refused: $(grep -m1 'in use' "$tmp/second/err.txt")"

# 3. the printer restarted behind the same name is reopened (the plain API
# does not set the error-handling mode again, so the new printer takes the
# sequence without an answer: that it reaches it is what counts here)
printf '41x' >&3
i=0
until [ "$(grep -c 'Wykonano' "$tmp/held/out.txt")" -ge 7 ]; do
    i=$((i + 1)); [ $i -lt 300 ] || fail "the first receipt did not go through"; sleep 0.1
done
kill "$sim"; wait "$sim" 2>/dev/null || true
mv "$tmp/win.err" "$tmp/win-first.err"
start_dfsim win
printf '1' >&3        # the receipt again: its header goes to the new printer
i=0
until grep -q '<- 5\$h (checksum ok)' "$tmp/win.err"; do
    i=$((i + 1)); [ $i -lt 300 ] || fail "the line was not reopened to the new printer"
    sleep 0.1
done
kill "$held"; wait "$held" 2>/dev/null || true
exec 3>&-
echo "ok: dfsim restarted behind COM5 is reopened: the next header reached the new printer"

# NAME EXE: runs EXE COM5 in $tmp/NAME-run, its input a FIFO on descriptor
# 4, until it says "opened" ($run: its pid)
start_opened() {
    mkfifo "$tmp/$1.go"
    mkdir "$tmp/$1-run"
    (cd "$tmp/$1-run" && exec timeout 120 wine "$2" COM5 <"$tmp/$1.go" >out.txt 2>err.txt) &
    run=$!
    pids="$pids $run"
    exec 4>"$tmp/$1.go"
    i=0
    until grep -q opened "$tmp/$1-run/out.txt" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt 300 ] || fail "$1 did not open COM5: $(tail -n 3 "$tmp/$1-run/err.txt")"; sleep 0.1
    done
}
# lets the program started by start_opened go on, and waits for its end ($status)
let_go() {
    echo go >&4
    status=0
    wait "$run" || status=$?
    exec 4>&-
}

# 4. dfp_Cancel ends a read that waits on COM5 for a printer fallen silent
start_dfsim cancel
map_com5 "$tmp/cancel"
start_opened cancel "$cancel_exe"
kill -STOP "$sim"
let_go
kill -CONT "$sim"
[ "$status" = 0 ] || fail "the cancel: $(cat "$tmp/cancel-run/out.txt" "$tmp/cancel-run/err.txt" | tr -d '\r' | tail -n 3)"
echo "ok: dfp_Cancel on COM5: $(grep returned "$tmp/cancel-run/out.txt" | tr -d '\r')"

# 5. a reopen that finds another device under COM5 refuses it by name
kill "$sim"; wait "$sim" 2>/dev/null || true
start_dfsim identity
map_com5 "$tmp/identity"
start_opened identity "$identity_exe"
kill "$sim"; wait "$sim" 2>/dev/null || true
start_dfsim identity
let_go
said=$(tr -d '\r' <"$tmp/identity-run/err.txt")
[ "$status" = 0 ] || fail "the identity check: $(tr -d '\r' <"$tmp/identity-run/out.txt") $(echo "$said" | tail -n 3)"
echo "$said" | grep -q 'Error: COM5 is now another device (was USB 0403:6001 serial A1, now USB 067b:2303 serial none); not taken' ||
    fail "the refusal was not told: $(echo "$said" | tail -n 3)"
echo "ok: another device under COM5 is refused, the adapter back is taken: $(tr -d '\r' <"$tmp/identity-run/out.txt" | tail -n 1)"
