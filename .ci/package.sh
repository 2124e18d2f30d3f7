#!/usr/bin/env bash
# .ci/package.sh [BUILD_DIR] - the Debian packages as a user gets them
# (docs/packages.md). Makes a Release build of what is packaged in BUILD_DIR
# (build-deb unless given; a directory of its own, never the test build),
# with Debian's build flags, and the five packages from it with cpack (left
# in BUILD_DIR); checks their contents and sizes and runs lintian on them (no
# error, no warning that docs/packages.md does not explain). Then installs them with apt-get
# as a user would, checks the files, the service's user, the unit, the
# library through pkg-config and CMake (the shipped C example built and run
# against the installed dfsim), prints a receipt through the installed
# dfserve run as its user on a sim: printer, removes the packages (the
# configuration and the journal stay) and purges them (nothing stays).
#
# Needs root (apt-get, dpkg). Leaves the machine as it found it, also when it
# fails: our packages purged, the user, group and folders they made gone,
# and any package apt-get pulled in for them purged again. Refuses to start
# when one of the packages, the user dfserve or its folders are there.
# DFLIB_JOBS: the build's parallel jobs (nproc).
set -euo pipefail

if [ $# -gt 1 ]; then
    echo "usage: .ci/package.sh [BUILD_DIR]   (as root; BUILD_DIR: the Release build, build-deb)" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
root="$(pwd)"
build="${1:-build-deb}"
jobs="${DFLIB_JOBS:-$(nproc 2>/dev/null || echo 2)}"
# the four of the split, and dflib: the transitional package that takes the
# place of the one package of before
packages=(libdflib1 libdflib-dev dflib-tools dfserve dflib)
# the service's .deb and its installed files: at most 5 MB each
max_kib=5120

# (a pipe here ends in "grep >/dev/null", not "grep -q": grep -q stops
# reading at the first match, and the writer's SIGPIPE would fail the pipe
# under pipefail)
step() { echo "package: $*"; }
die() {
    echo "package: FAILED: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || die "apt-get and dpkg need root"
for tool in cmake cpack dpkg-deb dpkg-buildflags dpkg-shlibdeps lintian apt-get curl python3 flock; do
    command -v "$tool" >/dev/null || die "$tool is missing (./tools/setup.sh ci)"
done

# the build directory is the packages' own: a test build (another type, with
# the tests) is not turned into a Release one under its user's feet
if [ -f "$build/CMakeCache.txt" ]; then
    type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
    tests="$(sed -n 's/^DFLIB_TESTS:[A-Z]*=//p' "$build/CMakeCache.txt")"
    if [ "$type" != Release ] || [ "$tests" != OFF ]; then
        die "$build is a build of its own (type ${type:-none}, tests ${tests:-ON}): give the packages a directory of theirs (default build-deb)"
    fi
fi

# one run at a time on a machine: the packages and the user are the machine's
mkdir -p /run/lock
exec 9>/run/lock/dflib-package.lock
flock -w 900 9 || die "another .ci/package.sh holds /run/lock/dflib-package.lock"

# what the machine has before, so that it is left that way
# (dpkg's abbreviated status: the second letter n is "not installed")
known() {
    local st
    st="$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null || true)"
    case "$st" in "" | ?n*) return 1 ;; esac
}
for p in "${packages[@]}"; do
    if known "$p"; then die "the package $p is on this machine already (dpkg --purge it first)"; fi
done
getent passwd dfserve >/dev/null && die "a user dfserve exists already"
getent group dfserve >/dev/null && die "a group dfserve exists already"
for d in /etc/dfserve /var/lib/dfserve; do
    [ ! -e "$d" ] || die "$d exists already"
done
work="$(mktemp -d)"
# What our apt-get install pulled in besides the packages, by its own list
# of NEW packages (not by comparing the machine before and after: another
# install on the machine meanwhile is not ours to undo), less what is
# installed now no more.
pulled_in() {
    local p
    [ -f "$work/install.log" ] || return 0
    for p in $(sed -n '/^The following NEW packages will be installed:/,/^[^ ]/s/^  //p' "$work/install.log"); do
        case " ${packages[*]} " in *" ${p%%:*} "*) continue ;; esac
        if known "$p"; then echo "$p"; fi
    done
}
pids=()
cleanup() {
    local rc=$? p extra
    set +e
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
    # everything of ours goes, whatever state the run stopped in (in one
    # call: dpkg orders the purges by the dependencies)
    local ours=()
    for p in "${packages[@]}"; do
        if known "$p"; then ours+=("$p"); fi
    done
    [ ${#ours[@]} -eq 0 ] || dpkg --purge "${ours[@]}" >>"$work/cleanup.log" 2>&1
    extra="$(pulled_in)"
    if [ -n "$extra" ]; then
        echo "package: purging what apt-get pulled in: $(echo "$extra" | tr '\n' ' ')" >&2
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $extra >>"$work/cleanup.log" 2>&1
    fi
    getent passwd dfserve >/dev/null && userdel dfserve
    getent group dfserve >/dev/null && groupdel dfserve
    rm -rf /etc/dfserve /var/lib/dfserve
    [ $rc -eq 0 ] || [ ! -s "$work/cleanup.log" ] || cat "$work/cleanup.log" >&2
    rm -rf "$work"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the Release build, with Debian's flags ----
# hardening on in full; no -g (there is no debug package, and a static
# library is not stripped); -fno-ident: no compiler .comment in the objects;
# CPPFLAGS (_FORTIFY_SOURCE), which CMake does not read, in the C/C++ flags
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags -fno-ident"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags -fno-ident"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
step "configuring the Release build in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDFLIB_TESTS=OFF -DDFLIB_BENCH=OFF \
    -DDFLIB_SERVICE=ON -DDFLIB_REQUIRE_ALL=ON -DCMAKE_INSTALL_PREFIX=/usr \
    "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_CXX_FLAGS=$cxxflags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; die "configure"; }
step "building what is packaged (-j$jobs)"
cmake --build "$build" -j"$jobs" --target dflib_shared dflib_static dftest dfsim dflog dfserve \
    >"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log" >&2; die "build"; }
step "making the packages"
# into BUILD_DIR, where they stay after the run
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; die "cpack"; }
mkdir "$work/deb"
cp "$build"/*.deb "$work/deb/"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
debversion="$version-1"
arch="$(dpkg --print-architecture)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
declare -A deb
for p in "${packages[@]}"; do
    deb[$p]="$work/deb/${p}_${debversion}_${arch}.deb"
    [ -f "${deb[$p]}" ] || die "no $(basename "${deb[$p]}") (cpack made: $(cd "$work/deb" && echo *.deb))"
done
[ "$(find "$work/deb" -name '*.deb' | wc -l)" -eq ${#packages[@]} ] || die "cpack made other packages too: $(cd "$work/deb" && echo *.deb)"

# ---- what each package holds ----
has() { # has PACKAGE PATH...: each PATH is in the package
    local p=$1 f
    shift
    for f in "$@"; do
        grep -qxF "./${f#/}" "$work/contents-$p.txt" || die "$p does not hold $f"
    done
}
for p in "${packages[@]}"; do
    dpkg-deb --contents "${deb[$p]}" | awk '{print $6}' | sed 's,/$,,' >"$work/contents-$p.txt"
    dpkg-deb --field "${deb[$p]}" >"$work/control-$p.txt"
    has "$p" "/usr/share/doc/$p/copyright" "/usr/share/doc/$p/changelog.Debian.gz"
    ! grep -q 'dfbench' "$work/contents-$p.txt" || die "$p holds dfbench"
done
dpkg-deb --fsys-tarfile "${deb[dfserve]}" | tar -xO ./usr/share/doc/dfserve/copyright | sed -n 1p |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    die "the copyright file is not in the machine-readable format (DEP-5)"
has libdflib1 "/usr/lib/$multiarch/libdflib.so.1" "/usr/lib/$multiarch/libdflib.so.$version"
has libdflib-dev /usr/include/dflib/df_lib.h /usr/include/dflib/serial.h "/usr/lib/$multiarch/libdflib.so" \
    "/usr/lib/$multiarch/libdflib.a" "/usr/lib/$multiarch/pkgconfig/dflib.pc" \
    "/usr/lib/$multiarch/cmake/dflib/dflibConfig.cmake" /usr/share/doc/libdflib-dev/examples/c/dfclock.c
has dflib-tools /usr/bin/dftest /usr/bin/dfsim /usr/bin/dflog /usr/share/man/man1/dfsim.1.gz
has dfserve /usr/bin/dfserve /usr/lib/systemd/system/dfserve.service /etc/dfserve/dfserve.json \
    /usr/share/doc/dfserve/service.md.gz /usr/share/man/man1/dfserve.1.gz
# the transitional dflib: its documents, no maintainer script, the four of
# this version
others="$(grep -v '^\./usr/share/doc/dflib\(/.*\)\?$\|^\./usr/share\(/doc\)\?$\|^\./usr$\|^\.$' "$work/contents-dflib.txt" || true)"
[ -z "$others" ] || die "the transitional dflib holds more than its documents: $others"
scripts="$(dpkg-deb --ctrl-tarfile "${deb[dflib]}" | tar -t | grep 'inst$\|rm$' || true)"
[ -z "$scripts" ] || die "the transitional dflib has maintainer scripts: $scripts"
for p in libdflib1 libdflib-dev dflib-tools dfserve; do
    grep '^Depends:' "$work/control-dflib.txt" | grep "[ ,]$p (= $debversion)" >/dev/null ||
        die "the transitional dflib does not depend on $p (= $debversion)"
done
! grep -q 'libdflib\.so' "$work/contents-dflib-tools.txt" "$work/contents-dfserve.txt" ||
    die "the programs' packages hold a copy of the library"
! grep -q 'libdflib\.so$' "$work/contents-libdflib1.txt" || die "libdflib1 holds the development link libdflib.so"
dpkg-deb --ctrl-tarfile "${deb[dfserve]}" | tar -xO ./conffiles | grep -x /etc/dfserve/dfserve.json >/dev/null ||
    die "/etc/dfserve/dfserve.json is not a conffile"
dpkg-deb --ctrl-tarfile "${deb[libdflib1]}" | tar -xO ./shlibs | grep "^libdflib 1 libdflib1 " >/dev/null ||
    die "libdflib1 has no shlibs entry"
# the symbols file names exactly what the library exports
dpkg-deb --ctrl-tarfile "${deb[libdflib1]}" | tar -xO ./symbols | sed -n 's/^ \([^@ ]*\)@Base .*/\1/p' | sort >"$work/symbols.txt"
dpkg-deb --fsys-tarfile "${deb[libdflib1]}" | tar -xO "./usr/lib/$multiarch/libdflib.so.$version" >"$work/libdflib.so"
nm -D --defined-only "$work/libdflib.so" | awk '$2 ~ /^[A-Z]$/ {print $NF}' | sort >"$work/exports.txt"
if ! diff -u "$work/symbols.txt" "$work/exports.txt" >"$work/symbols.diff"; then
    cat "$work/symbols.diff" >&2
    die "cmake/deb/lib/symbols and the library's exports differ (+: exported, not listed): list a new name with the version that adds it"
fi
grep -qx "Depends: libdflib1 (= $debversion)" "$work/control-libdflib-dev.txt" ||
    die "libdflib-dev does not depend on libdflib1 (= $debversion): $(grep ^Depends "$work/control-libdflib-dev.txt")"
for lib in libsqlite3-0 libmosquitto1 libsystemd0 libssl3 passwd; do
    grep '^Depends:' "$work/control-dfserve.txt" | grep "[ ,]${lib}[ ,(]\|[ ,]${lib}\$" >/dev/null ||
        die "dfserve does not depend on $lib: $(grep ^Depends "$work/control-dfserve.txt")"
done
# stripped: every ELF file of every package
mkdir "$work/x"
for p in "${packages[@]}"; do
    dpkg-deb -x "${deb[$p]}" "$work/x/$p"
done
unstripped="$(find "$work/x" -type f \( -path '*/bin/*' -o -name '*.so.*' \) -exec file {} + | grep 'not stripped' || true)"
[ -z "$unstripped" ] || die "not stripped: $unstripped"
step "each package holds its files; the dependencies come from dpkg-shlibdeps"

# ---- sizes ----
# installed: counted as dpkg-gencontrol counts, each file in KiB rounded up,
# a folder or a link 1 (CPack's Installed-Size counts a link as the file it
# names, so libdflib1's shows the library twice)
step "sizes (package, .deb, installed, CPack's Installed-Size):"
for p in "${packages[@]}"; do
    kib_deb=$(( ($(stat -c %s "${deb[$p]}") + 1023) / 1024 ))
    kib_inst="$(dpkg-deb --contents "${deb[$p]}" |
        awk '$6 == "./" {next} $1 ~ /^-/ {k += int(($3 + 1023) / 1024); next} {k += 1} END {print k}')"
    kib_field="$(sed -n 's/^Installed-Size: //p' "$work/control-$p.txt")"
    printf 'package:   %-14s %6s KiB %6s KiB %6s KiB\n' "$p" "$kib_deb" "$kib_inst" "$kib_field"
    if [ "$p" = dfserve ]; then
        [ "$kib_deb" -le $max_kib ] || die "dfserve's .deb is $kib_deb KiB, over $max_kib"
        [ "$kib_inst" -le $max_kib ] || die "dfserve installs $kib_inst KiB, over $max_kib"
    fi
done

# ---- lintian ----
step "lintian"
lintian --fail-on error --display-info "${deb[@]}" >"$work/lintian.txt" 2>"$work/lintian.err" ||
    { cat "$work/lintian.txt" "$work/lintian.err" >&2; die "lintian reports errors"; }
sed 's/^/package:   /' "$work/lintian.txt"
# every warning left is one that docs/packages.md explains
for tag in $(awk '$1 == "W:" {print $3}' "$work/lintian.txt" | sort -u); do
    grep -q -- "\`$tag\`" "$root/docs/packages.md" || die "lintian warns $tag, which docs/packages.md does not explain"
done
! grep -q '^E:' "$work/lintian.txt" || die "lintian reports errors"

# ---- install as a user does ----
# the files that are there before (the shared folders), for the purge's check
for p in "${packages[@]}"; do
    while IFS= read -r f; do
        f="/${f#./}"
        if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi
    done <"$work/contents-$p.txt"
done | sort -u >"$work/there-before.txt"
step "apt-get install ./*.deb"
(cd "$work/deb" && DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 \
    ./*.deb) >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; die "apt-get install"; }
for p in "${packages[@]}"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$p" | grep '^ii' >/dev/null || die "$p is not installed"
done
getent passwd dfserve >/dev/null || die "no system user dfserve"
id -nG dfserve | tr ' ' '\n' | grep -x dialout >/dev/null || die "dfserve is not in the group dialout"
[ "$(id -u dfserve)" -lt 1000 ] || die "dfserve is not a system user (uid $(id -u dfserve))"
[ "$(stat -c '%U %a' /var/lib/dfserve)" = "dfserve 700" ] || die "/var/lib/dfserve is not dfserve's, 0700: $(stat -c '%U %a' /var/lib/dfserve)"
if ldd /usr/bin/dfserve /usr/bin/dfsim /usr/bin/dftest /usr/bin/dflog | grep 'not found' >/dev/null; then
    die "a program misses a library: $(ldd /usr/bin/dfserve | grep 'not found')"
fi
# (/lib is /usr/lib on a merged-/usr system: the loader may name either)
ldconfig -p | grep "libdflib.so.1 .*=> \(/usr\)\?/lib/$multiarch/libdflib.so.1\$" >/dev/null ||
    die "the loader does not know libdflib.so.1"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify /usr/lib/systemd/system/dfserve.service >"$work/verify.log" 2>&1 ||
        { cat "$work/verify.log" >&2; die "systemd-analyze verify"; }
    step "systemd-analyze verify: the unit passes"
fi
[ "$(pkg-config --modversion dflib 2>/dev/null)" = "$version" ] || die "pkg-config does not find dflib $version"
# (dflib.pc is relocatable: its libdir is written from where it lies)
[ "$(readlink -f "$(pkg-config --variable=libdir dflib)")" = "/usr/lib/$multiarch" ] ||
    die "dflib.pc's libdir is $(pkg-config --variable=libdir dflib)"

step "building the shipped examples/c against the installed libdflib-dev"
cp -r /usr/share/doc/libdflib-dev/examples/c "$work/example"
make -s -C "$work/example" >"$work/example.log" 2>&1 || { cat "$work/example.log" >&2; die "make (pkg-config) of examples/c"; }
cmake -S "$work/example" -B "$work/example/build" >"$work/example-cmake.log" 2>&1 &&
    cmake --build "$work/example/build" >>"$work/example-cmake.log" 2>&1 ||
    { cat "$work/example-cmake.log" >&2; die "CMake build (find_package) of examples/c"; }
for prog in dfclock build/dfclock; do
    loaded="$(ldd "$work/example/$prog" | awk '$1 == "libdflib.so.1" {print $3}')"
    [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "/usr/lib/$multiarch/libdflib.so.1")" ] ||
        die "examples/c $prog does not load the installed libdflib.so.1 (ldd: ${loaded:-none})"
done
for prog in dfclock-static build/dfclock-static; do
    if ldd "$work/example/$prog" | grep libdflib >/dev/null; then die "examples/c $prog loads libdflib.so"; fi
done
/usr/bin/dfsim </dev/null >"$work/dfsim.out" 2>"$work/dfsim.err" &
pids+=("$!")
dev=""
for _ in $(seq 200); do
    dev="$(head -n 1 "$work/dfsim.out")"
    [ -z "$dev" ] || break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
done
[ -n "$dev" ] || { cat "$work/dfsim.err" >&2; die "the installed dfsim did not name its device"; }
for prog in dfclock dfclock-static build/dfclock build/dfclock-static; do
    out="$(DF_COM1="$dev" timeout 60 "$work/example/$prog" 2>"$work/run.err")" ||
        { cat "$work/run.err" >&2; die "examples/c $prog against the installed dfsim"; }
    step "examples/c $prog: $out"
done

step "running the installed dfserve as dfserve on a sim: printer"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
(cd /var/lib/dfserve && exec runuser -u dfserve -- /usr/bin/dfserve --printer till1=sim: \
    --journal /var/lib/dfserve/journal.sqlite --listen "127.0.0.1:$port") >"$work/dfserve.out" 2>&1 &
pid=$!
pids+=("$pid")
up=""
for _ in $(seq 100); do
    if curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; then up=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$up" ] || { cat "$work/dfserve.out" >&2; die "the installed dfserve did not come up"; }
body='{"lines":[{"name":"Chleb","quantity":"2","vat":"A","price":"3.50"}],"payments":{"cash":"10.00"},"total":"7.00"}'
answer="$(curl -sS -H 'Content-Type: application/json' -H 'Prefer: wait=30' -H 'Idempotency-Key: package-1' \
    -d "$body" "http://127.0.0.1:$port/v1/printers/till1/receipts")"
printf '%s' "$answer" | python3 -c 'import json,sys; j=json.load(sys.stdin); sys.exit(0 if j.get("state")=="done" else 1)' ||
    { echo "$answer" >&2; cat "$work/dfserve.out" >&2; die "the receipt was not printed"; }
step "receipt printed: $(printf '%s' "$answer" | python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["id"], j["state"])')"
kill -TERM "$pid"
wait "$pid" || true
[ -f /var/lib/dfserve/journal.sqlite ] || die "no journal in /var/lib/dfserve"
[ "$(stat -c %U /var/lib/dfserve/journal.sqlite)" = dfserve ] || die "the journal is not dfserve's"
for p in "${packages[@]}"; do dpkg -L "$p"; done | sort -u >"$work/files.txt"

# ---- remove: the configuration and the journal stay ----
step "apt-get remove"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q -o DPkg::Lock::Timeout=600 "${packages[@]}" \
    >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; die "apt-get remove"; }
left=()
while IFS= read -r f; do
    [ -d "$f" ] && continue            # folders: checked after the purge
    [ -e "$f" ] || [ -L "$f" ] || continue
    case "$f" in /etc/dfserve/dfserve.json) continue ;; esac
    left+=("$f")
done <"$work/files.txt"
[ ${#left[@]} -eq 0 ] || die "left after apt-get remove: ${left[*]}"
[ -f /etc/dfserve/dfserve.json ] || die "the configuration went with apt-get remove"
[ -f /var/lib/dfserve/journal.sqlite ] || die "the journal went with apt-get remove"
dpkg-query -W -f='${db:Status-Abbrev}' dfserve | grep '^rc' >/dev/null || die "dfserve is not in the state 'config-files' after the removal"
getent passwd dfserve >/dev/null || die "the user dfserve went with apt-get remove (a purge takes it)"
step "apt-get remove left only the configuration, the journal and the user"

# ---- purge: nothing stays ----
# (a package without conffiles is gone whole after the removal: apt-get
# knows a local .deb no more, so only those still in dpkg's records)
step "apt-get purge"
left=()
for p in "${packages[@]}"; do
    if known "$p"; then left+=("$p"); fi
done
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=600 "${left[@]}" \
    >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; die "apt-get purge"; }
for p in "${packages[@]}"; do
    if known "$p"; then die "$p is still known to dpkg after the purge"; fi
done
left=()
while IFS= read -r f; do
    grep -qxF "$f" "$work/there-before.txt" && continue
    if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done <"$work/files.txt"
for d in /etc/dfserve /var/lib/dfserve /usr/include/dflib "/usr/lib/$multiarch/cmake/dflib" \
         /usr/share/doc/libdflib1 /usr/share/doc/libdflib-dev /usr/share/doc/dflib-tools /usr/share/doc/dfserve \
         /usr/share/doc/dflib; do
    [ ! -e "$d" ] || left+=("$d")
done
[ ${#left[@]} -eq 0 ] || die "left after apt-get purge: ${left[*]}"
! getent passwd dfserve >/dev/null || die "the user dfserve is left after the purge"
! getent group dfserve >/dev/null || die "the group dfserve is left after the purge"
step "apt-get purge left nothing: no file, folder, user or group"
step "all package checks passed"
