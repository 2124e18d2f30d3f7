#!/usr/bin/env bash
# tools/setup.sh GROUP... - installs the Debian packages that the named groups
# need and this machine lacks; the one list of what the project needs.
#
#   demo     the library, dftest and dfsim (./demo.sh)
#   test     every part and its tests (./run-tests.sh): demo's, GoogleTest,
#            the print service's libraries and the programs its tests start,
#            pytest and Node.js for the clients' tests (npm comes with the
#            machine's Node.js; the JavaScript tests need it for their tools)
#   ci       the checks that only CI runs (.ci/run): sanitizers and fuzzers,
#            the Debian packages' checks, the Windows build and Wine
#
# DFLIB_SETUP=no skips it (a machine that has the packages under other names).
# Sourced (". tools/setup.sh"), it only defines the lists and dflib_setup.
# Run or called, it installs with apt-get: as root, else through sudo, and
# asks nothing when there is no terminal. Where apt-get is not there it names
# the packages to install in one line and fails.

DFLIB_PKGS_demo="cmake g++ make pkg-config libcli11-dev"
DFLIB_PKGS_test="libgtest-dev libgmock-dev libboost1.81-dev libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev
  libsystemd-dev libssl-dev libmosquitto-dev mosquitto mosquitto-clients ser2net openssl
  chromium chromium-driver python3-selenium curl iproute2
  python3-pytest python3-pip python3-setuptools python3-venv nodejs"
DFLIB_PKGS_ci="clang libclang-rt-dev lintian dpkg-dev file
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix googletest wine wine64 wine32:i386"
# packages of another architecture (name:arch) need it added to dpkg first
# (wine32: the 32-bit Windows build's tests)
DFLIB_ARCHS_ci="i386"

# dflib_setup GROUP...: 0 when everything is there (or was installed)
dflib_setup() {
    local group pkgs="" archs="" p a need=() addarch=()
    [ "${DFLIB_SETUP:-yes}" != no ] || return 0
    for group in "$@"; do
        case "$group" in
        demo) pkgs+=" $DFLIB_PKGS_demo" ;;
        test) pkgs+=" $DFLIB_PKGS_demo $DFLIB_PKGS_test" ;;
        ci) pkgs+=" $DFLIB_PKGS_demo $DFLIB_PKGS_test $DFLIB_PKGS_ci"; archs+=" $DFLIB_ARCHS_ci" ;;
        *) echo "setup: unknown group $group (demo, test, ci)" >&2; return 2 ;;
        esac
    done
    local all=()
    for p in $pkgs; do
        case " ${all[*]} " in *" $p "*) ;; *) all+=("$p") ;; esac
    done
    if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
        echo "setup: no apt-get here; install the equivalents of these Debian packages, then run again with DFLIB_SETUP=no: ${all[*]}" >&2
        return 1
    fi
    # Node.js from elsewhere (its own package) brings its npm; Debian's does not
    case " ${all[*]} " in
    *" nodejs "*) command -v npm >/dev/null 2>&1 || all+=(npm) ;;
    esac
    for p in "${all[@]}"; do
        # installed means "install ok installed", not just known to dpkg
        case "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null)" in
        ii*) ;;
        *) need+=("$p") ;;
        esac
    done
    [ ${#need[@]} -gt 0 ] || return 0
    for a in $archs; do
        dpkg --print-foreign-architectures | grep -qx "$a" || addarch+=("$a")
    done
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "setup: missing packages; as root, run: apt-get install ${need[*]}" >&2
            return 1
        fi
        # no terminal: sudo must not ask for a password it cannot read
        if [ -t 0 ]; then sudo=(sudo); else sudo=(sudo -n); fi
    fi
    echo "setup: installing ${need[*]}" >&2
    for a in "${addarch[@]}"; do "${sudo[@]}" dpkg --add-architecture "$a" || return 1; done
    "${sudo[@]}" apt-get update -q >&2 || return 1
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >&2 ||
        { echo "setup: apt-get could not install: ${need[*]}" >&2; return 1; }
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    [ $# -gt 0 ] || set -- test
    dflib_setup "$@"
fi
