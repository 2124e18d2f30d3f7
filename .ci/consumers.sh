#!/usr/bin/env bash
# .ci/consumers.sh BUILD_DIR - the library as its users get it: installs the
# build into a private prefix, builds the example programs against that
# prefix through pkg-config and through CMake's find_package (the C one both
# with the shared and with the static library, and the whole receipt of
# examples/c/receipt.c), starts the installed simulated printer and runs
# every built program against it.
# Run from the repository root; any failure fails the script.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: .ci/consumers.sh BUILD_DIR   (from the repository root)" >&2
    exit 2
fi
if [ ! -f examples/c/dfclock.c ] || [ ! -f examples/cpp/dfident.cpp ]; then
    echo "consumers.sh: run it from the repository root" >&2
    exit 2
fi
root="$(pwd)"
build="$(cd "$1" && pwd)"
jobs=$(nproc 2>/dev/null || echo 2)

work="$(mktemp -d)"
simpid=""
cleanup() {
    if [ -n "$simpid" ]; then
        kill "$simpid" 2>/dev/null || true
        wait "$simpid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

step() { echo "consumers: $*"; }
die() {
    echo "consumers: FAILED: $*" >&2
    exit 1
}

prefix="$work/prefix"
step "installing $build into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; die "install"; }

pc="$(find "$prefix" -name dflib.pc -path '*/pkgconfig/*' | head -n 1)"
[ -n "$pc" ] || die "no dflib.pc installed"
libdir="$(dirname "$(dirname "$pc")")"
for f in include/dflib/df_lib.h include/dflib/serial.h bin/dfsim bin/dflog; do
    [ -e "$prefix/$f" ] || die "$f not installed"
done
[ -f "$libdir/libdflib.a" ] || die "libdflib.a not installed"
[ -f "$libdir/cmake/dflib/dflibConfig.cmake" ] || die "the CMake package is not installed"
# the shared library is versioned and carries its soname
shared="$(readlink -f "$libdir/libdflib.so")" || die "libdflib.so not installed"
case "$(basename "$shared")" in libdflib.so.*.*.*) ;; *) die "libdflib.so is not versioned: $shared" ;; esac
if command -v objdump >/dev/null; then
    soname="$(objdump -p "$shared" | awk '$1 == "SONAME" {print $2}')"
    case "$soname" in libdflib.so.[0-9]*) ;; *) die "libdflib.so has no soname of its own (\"$soname\")" ;; esac
    [ -e "$libdir/$soname" ] || die "$soname is not installed"
fi

"$prefix/bin/dflog" --help >/dev/null || die "the installed dflog does not run"

built=()

step "building the examples with pkg-config"
for ex in c cpp; do
    out="$work/pkgconfig-$ex"
    mkdir -p "$out"
    PKG_CONFIG_PATH="$(dirname "$pc")" make -s -C "$out" -f "$root/examples/$ex/Makefile" \
        >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; die "pkg-config build of examples/$ex"; }
done
built+=("$work/pkgconfig-c/dfclock" "$work/pkgconfig-c/dfclock-static" "$work/pkgconfig-c/receipt"
        "$work/pkgconfig-cpp/dfident")

step "building the examples with find_package(dflib)"
for ex in c cpp; do
    out="$work/cmake-$ex"
    { cmake -S "$root/examples/$ex" -B "$out" -DCMAKE_PREFIX_PATH="$prefix" &&
      cmake --build "$out" -j"$jobs"; } >"$work/cmake-$ex.log" 2>&1 ||
        { cat "$work/cmake-$ex.log" >&2; die "CMake build of examples/$ex"; }
done
built+=("$work/cmake-c/dfclock" "$work/cmake-c/dfclock-static" "$work/cmake-c/receipt" "$work/cmake-cpp/dfident")

for prog in "${built[@]}"; do
    [ -x "$prog" ] || die "$prog was not built"
    ldd "$prog" >"$work/ldd.txt" || die "ldd $prog"
    loaded="$(awk '$1 ~ /^libdflib\.so/ {print $3}' "$work/ldd.txt")"
    case "$prog" in
    *-static)
        # libdflib.a is linked in: no libdflib.so to load
        [ -z "$loaded" ] || die "$prog loads $loaded instead of having libdflib.a linked in"
        ;;
    *)
        # the programs use the installed shared library, not a copy of the build's
        [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$shared" ] ||
            die "$prog does not load the installed $shared (ldd: ${loaded:-none})"
        ;;
    esac
done

step "starting the installed dfsim"
"$prefix/bin/dfsim" </dev/null >"$work/dfsim.out" 2>"$work/dfsim.err" &
simpid=$!
dev=""
for _ in $(seq 200); do
    if [ -s "$work/dfsim.out" ] && [ "$(wc -l <"$work/dfsim.out")" -ge 1 ]; then
        dev="$(head -n 1 "$work/dfsim.out")"
        break
    fi
    kill -0 "$simpid" 2>/dev/null || break
    sleep 0.05
done
[ -n "$dev" ] || { cat "$work/dfsim.err" >&2; die "dfsim did not name its device"; }

for prog in "${built[@]}"; do
    name="${prog#"$work"/}"
    # receipt opens the device it is given through a handle: COM1 is DF_COM1
    args=()
    case "$prog" in */receipt) args=(COM1) ;; esac
    if ! out="$(DF_COM1="$dev" timeout 60 "$prog" "${args[@]}" 2>"$work/run.err")"; then
        cat "$work/run.err" >&2
        die "$name against dfsim"
    fi
    [ -n "$out" ] || die "$name printed nothing"
    case "$prog" in
    */receipt) [ "$out" = "printed: total 18.96, change 1.04" ] || die "$name: $out" ;;
    esac
    step "$name: $out"
done
# and receipt on its default device, sim:, the printer inside the installed library
for prog in "$work/pkgconfig-c/receipt" "$work/cmake-c/receipt"; do
    out="$(timeout 60 "$prog" 2>"$work/run.err")" || { cat "$work/run.err" >&2; die "${prog#"$work"/} on sim:"; }
    [ "$out" = "printed: total 18.96, change 1.04" ] || die "${prog#"$work"/} on sim:: $out"
    step "${prog#"$work"/} on sim:: $out"
done
kill -0 "$simpid" 2>/dev/null || die "dfsim ended early"
step "all consumer builds and runs passed"
