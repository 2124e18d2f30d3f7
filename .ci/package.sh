#!/usr/bin/env bash
# .ci/package.sh BUILD_DIR - the Debian package as a user gets it: builds the
# .deb from the build directory, installs it with dpkg, checks the files and
# the service's user, runs the installed dfserve as that user on a sim:
# printer and prints one receipt through it, then removes the package and
# checks that nothing is left but the configuration and the journal. Needs
# root (dpkg). Leaves the machine as it found it (the package purged).
set -euo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: .ci/package.sh BUILD_DIR   (as root)" >&2
    exit 2
fi
build="$(cd "$1" && pwd)"
step() { echo "package: $*"; }
die() {
    echo "package: FAILED: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || die "dpkg needs root"
if dpkg -s dflib >/dev/null 2>&1; then die "a dflib package is installed already"; fi

work="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    dpkg --purge dflib >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

step "building the .deb"
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; die "cpack"; }
deb="$(ls "$work"/deb/dflib_*.deb 2>/dev/null | head -n 1)"
[ -n "$deb" ] || die "no .deb was made"
dpkg-deb --info "$deb" >"$work/info.txt"
dpkg-deb --contents "$deb" >"$work/contents.txt"
for f in ./usr/bin/dfserve ./usr/bin/dfsim ./usr/bin/dftest ./usr/bin/dflog ./usr/include/dflib/df_lib.h \
         ./usr/lib/systemd/system/dfserve.service ./etc/dfserve/dfserve.json; do
    grep -q " $f\$" "$work/contents.txt" || die "$f is not in the package"
done
grep -q "libdflib.so" "$work/contents.txt" || die "the shared library is not in the package"
grep -q "libdflib.a" "$work/contents.txt" || die "the static library is not in the package"

step "installing $(basename "$deb")"
dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log" >&2; die "dpkg -i"; }
dpkg -L dflib >"$work/files.txt"
getent passwd dfserve >/dev/null || die "no system user dfserve"
id -nG dfserve | tr ' ' '\n' | grep -qx dialout || die "dfserve is not in the group dialout"
[ -d /var/lib/dfserve ] || die "no /var/lib/dfserve"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify /usr/lib/systemd/system/dfserve.service >"$work/verify.log" 2>&1 ||
        { cat "$work/verify.log" >&2; die "systemd-analyze verify"; }
    step "systemd-analyze verify: the unit passes"
fi
pkg-config --exists dflib || die "pkg-config does not find the installed dflib"

step "running the installed dfserve as dfserve on a sim: printer"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
(cd /var/lib/dfserve && exec runuser -u dfserve -- /usr/bin/dfserve --printer till1=sim: \
    --journal /var/lib/dfserve/journal.sqlite --listen "127.0.0.1:$port") >"$work/dfserve.out" 2>&1 &
pid=$!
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
pid=""
[ -f /var/lib/dfserve/journal.sqlite ] || die "no journal in /var/lib/dfserve"

step "removing the package"
dpkg -r dflib >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log" >&2; die "dpkg -r"; }
left=()
while IFS= read -r f; do
    [ -d "$f" ] && continue            # directories shared with other packages stay
    [ -e "$f" ] || [ -L "$f" ] || continue
    case "$f" in /etc/dfserve/dfserve.json) continue ;; esac
    left+=("$f")
done <"$work/files.txt"
[ ${#left[@]} -eq 0 ] || die "left after dpkg -r: ${left[*]}"
[ -f /etc/dfserve/dfserve.json ] || die "the configuration went with dpkg -r"
[ -f /var/lib/dfserve/journal.sqlite ] || die "the journal went with dpkg -r"
step "dpkg -r left only the configuration and the journal"
dpkg --purge dflib >/dev/null 2>&1
[ ! -e /etc/dfserve/dfserve.json ] || die "the configuration is left after a purge"
step "all package checks passed"
