#!/bin/sh
# exports.sh OBJDUMP DLL HEADER... - the export table of dflib.dll holds
# exactly the names the headers declare with DF_API (as tests/c/exports.sh
# checks the .so's dynamic symbols), undecorated: a 32-bit DLL whose
# functions were stdcall would name them _f@N.
set -eu
objdump=$1 dll=$2
shift 2
want=$(mktemp)
have=$(mktemp)
trap 'rm -f "$want" "$have"' EXIT
sed -n 's/^DF_API[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p; s/^DF_API extern [A-Za-z_]* \([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' "$@" |
    sort -u >"$want"
# the [Ordinal/Name Pointer] Table: lines "[   N] name"
"$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort -u >"$have"
if ! cmp -s "$want" "$have"; then
    echo "exported but not public (>) / public but not exported (<):"
    diff "$want" "$have" || true
    exit 1
fi
echo "$(basename "$dll") exports the $(wc -l <"$want") public names and nothing else"
