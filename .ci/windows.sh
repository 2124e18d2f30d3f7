#!/bin/sh
# .ci/windows.sh LINUX_BUILD - the Windows build (MinGW-w64), 64- and 32-bit
# (DFLIB_WIN_ARCHS: x86_64 i686), tested under Wine: for each, the cross build and its install tree, the
# DLL's export table, the library's tests that need no pty, a C program
# built against the installed headers and import libraries printing a
# receipt on sim: and over tcp: to dfsim.exe --tcp, and the zip package.
# Then the Win32 serial path: dftest.exe over a COM port mapped to the
# Linux dfsim of LINUX_BUILD (tests/windows/com_port.sh).
# Wine runs in fresh prefixes of its own (WINEDEBUG=-all).
set -eu
linux_build=$(cd "${1:-build}" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 6 ] || jobs=6
work=$(mktemp -d)
sims=""
cleanup() {
    for p in $sims; do kill "$p" 2>/dev/null || true; done
    for a in x86_64 i686; do WINEPREFIX=$work/wine-$a wineserver -k 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
export WINEDEBUG=-all

for arch in ${DFLIB_WIN_ARCHS:-x86_64 i686}; do
    echo "== Windows $arch"
    build=build-windows-$arch prefix=$work/prefix-$arch
    export WINEPREFIX=$work/wine-$arch
    cmake -S . -B "$build" --toolchain "cmake/mingw-w64-$arch.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j"$jobs" >/dev/null
    cmake --install "$build" --prefix "$prefix" >/dev/null
    for f in bin/dflib.dll bin/dftest.exe bin/dflog.exe bin/dfsim.exe include/dflib/df_lib.h include/dflib/serial.h \
             lib/libdflib.dll.a lib/dflib.lib lib/dflib.def; do
        [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
    done
    # nothing but system DLLs beside it
    deps=$("$arch-w64-mingw32-objdump" -p "$prefix/bin/dflib.dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')
    case "$deps" in *libstdc++*|*libgcc*|*libwinpthread*) echo "dflib.dll needs $deps"; exit 1 ;; esac
    echo "dflib.dll needs only: $deps"
    sh tests/windows/exports.sh "$arch-w64-mingw32-objdump" "$prefix/bin/dflib.dll" printer/df_lib.h serial/serial.h

    wineboot -i >/dev/null 2>&1 || true
    ctest --test-dir "$build" -j3 --output-on-failure

    # a C program on the installed tree: MinGW's import library, and dflib.lib
    cp "$prefix/bin/dflib.dll" "$work/"
    "$arch-w64-mingw32-gcc-posix" -o "$work/receipt-$arch.exe" tests/windows/receipt.c -I"$prefix/include" \
        -L"$prefix/lib" -ldflib
    "$arch-w64-mingw32-gcc-posix" -o "$work/receipt-lib-$arch.exe" tests/windows/receipt.c -I"$prefix/include" \
        "$prefix/lib/dflib.lib"
    (cd "$work" && timeout 120 wine "./receipt-$arch.exe" >"receipt-$arch.out" 2>/dev/null) || { cat "$work/receipt-$arch.out"; exit 1; }
    grep -q 'SUMA PLN *3.50' "$work/receipt-$arch.out" && grep -q 'receipt printed' "$work/receipt-$arch.out"
    (cd "$work" && timeout 120 wine "./receipt-lib-$arch.exe" 2>/dev/null | grep -q 'receipt printed')
    echo "ok: a C program against the installed tree prints a receipt on sim: (libdflib.dll.a and dflib.lib)"

    # dfsim.exe serves its printer on a TCP port of the loopback
    (cd "$work" && exec timeout 120 wine "$prefix/bin/dfsim.exe" --tcp 127.0.0.1:0 >"dfsim-$arch.out" 2>/dev/null) &
    sim=$!
    sims="$sims $sim"
    i=0
    until grep -q '^tcp:' "$work/dfsim-$arch.out" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt 600 ] || { echo "dfsim.exe --tcp did not start"; exit 1; }; sleep 0.1
    done
    dev=$(head -n 1 "$work/dfsim-$arch.out" | tr -d '\r')
    (cd "$work" && timeout 120 wine "./receipt-$arch.exe" "$dev" 2>/dev/null | grep -q 'receipt printed')
    kill "$sim"; wait "$sim" 2>/dev/null || true
    echo "ok: the receipt over $dev to dfsim.exe --tcp"

    (cd "$build" && cpack -G ZIP >/dev/null)
    bits=64; [ "$arch" = i686 ] && bits=32
    ls "$build"/dflib-*-win$bits.zip
done

# the real Win32 serial path: COM5 mapped to the Linux dfsim's pty
export WINEPREFIX=$work/wine-x86_64
x86_64-w64-mingw32-gcc-posix -o "$work/cancel.exe" tests/windows/cancel.c -I"$work/prefix-x86_64/include" \
    -L"$work/prefix-x86_64/lib" -ldflib
cp "$work/prefix-x86_64/bin/dflib.dll" "$work/"
sh tests/windows/com_port.sh "$linux_build/dfsim" "$linux_build/dftest" "$(pwd)/build-windows-x86_64/dftest.exe" \
    "$work/cancel.exe" "$(pwd)/build-windows-x86_64/windows_identity.exe"

# dfbench's windows row: the receipt's speed over COM5 against Linux's, in
# its short form so that it cannot rot; it reports and asserts nothing
"$linux_build/bench/dfbench" --quick --only windows --windows build-windows-x86_64
