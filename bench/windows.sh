#!/bin/sh
# bench/windows.sh LINUX_BUILD WINDOWS_BUILD [RUNS] - a 10-line receipt on a
# paced 9600 bit/s line: the Windows library under Wine over COM5 (mapped to
# the pty of the Linux dfsim --baud 9600) against the Linux library on the
# same simulated printer. Prints each side's median receipt time and the
# ratio Windows/Linux (the aim: at most 1.03). It reports, it asserts nothing.
set -eu
lin=$1 win=$2 runs=${3:-5}
tmp=$(mktemp -d)
sim=""
cleanup() {
    [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
    WINEPREFIX=$tmp/wine wineserver -k 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
export WINEPREFIX=$tmp/wine WINEDEBUG=-all
here=$(cd "$(dirname "$0")/.." && pwd)

g++ -O2 -std=c++17 -o "$tmp/receipt" "$here/bench/windows_receipt.cpp" -I"$here/printer" -I"$here/serial" \
    "$lin/libdflib.a" -lpthread -lutil
x86_64-w64-mingw32-g++-posix -O2 -static -o "$tmp/receipt.exe" "$here/bench/windows_receipt.cpp" \
    -I"$here/printer" -I"$here/serial" "$win/libdflib.dll.a"
cp "$win/dflib.dll" "$tmp/"

"$lin/dfsim" --baud 9600 --pace-input --link "$tmp/printer" >"$tmp/sim.out" 2>/dev/null &
sim=$!
i=0
while [ ! -s "$tmp/sim.out" ]; do i=$((i + 1)); [ $i -lt 100 ] || exit 1; sleep 0.1; done
wineboot -i >/dev/null 2>&1 || true
wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$tmp/printer" /f >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineboot >/dev/null 2>&1 || true
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# The Linux side's runs first: wineserver opens the pty for its clients and
# so takes it as its own session's terminal, which the Linux library then
# rightly refuses until wineserver has ended.
: >"$tmp/lin.t"
n=0
while [ $n -lt "$runs" ]; do
    "$tmp/receipt" "$tmp/printer" 10 2>"$tmp/lin.err" >>"$tmp/lin.t" || { cat "$tmp/lin.err" >&2; exit 1; }
    n=$((n + 1))
done
# then the Windows side's, on one wineserver, after a run that lets Wine settle.
# The library's trace goes to a file on both sides, as a till's log would:
# Wine takes /dev/null for a device and writes each line to it through
# wineserver, which alone made the receipt 5 % slower.
(cd "$tmp" && wine ./receipt.exe COM5 10 >/dev/null 2>&1) || true
: >"$tmp/win.t"
n=0
while [ $n -lt "$runs" ]; do
    (cd "$tmp" && wine ./receipt.exe COM5 10 2>"$tmp/win.err" | tr -d '\r') >>"$tmp/win.t"
    n=$((n + 1))
done
l=$(median <"$tmp/lin.t")
w=$(median <"$tmp/win.t")
printf 'a 10-line receipt, paced 9600 bit/s, %s runs: Linux %s ms, Windows under Wine over COM5 %s ms, ratio %s\n' \
    "$runs" "$l" "$w" "$(awk -v a="$w" -v b="$l" 'BEGIN {printf "%.3f", a / b}')"
