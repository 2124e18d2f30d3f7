#!/bin/sh
# exports.sh LIB HEADER... - the dynamic symbols that LIB defines are exactly
# the names the headers declare with DF_API: nothing internal leaks out of
# the shared library, and nothing public is missing from it.
set -eu
lib=$1
shift
want=$(mktemp)
have=$(mktemp)
trap 'rm -f "$want" "$have"' EXIT
# the name before the first '(' of a DF_API function, or the record's name
sed -n 's/^DF_API[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p; s/^DF_API extern [A-Za-z_]* \([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' "$@" |
    sort -u >"$want"
nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' | sort -u >"$have"
if ! cmp -s "$want" "$have"; then
    echo "exported but not public (>) / public but not exported (<):"
    diff "$want" "$have" || true
    exit 1
fi
echo "libdflib exports the $(wc -l <"$want") public names and nothing else"
