#!/usr/bin/env bash
# .ci/openapi.sh BUILD_DIR - dfserve's OpenAPI document against tools that
# did not make it: lints it with redocly (no error), generates TypeScript
# types from it with openapi-typescript, and type-checks answers recorded
# from a running dfserve (on a sim: printer, loopback, a free port) against
# those types with tsc --strict. The npm tools come from .ci/openapi's own
# package-lock.json, installed into a temporary folder.
# Run from the repository root; any failure fails the script.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1/service/dfserve" ]; then
    echo "usage: .ci/openapi.sh BUILD_DIR   (from the repository root; BUILD_DIR/service/dfserve built)" >&2
    exit 2
fi
root="$(pwd)"
dfserve="$(cd "$1" && pwd)/service/dfserve"
work="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
step() { echo "openapi: $*"; }
die() {
    echo "openapi: FAILED: $*" >&2
    exit 1
}

step "the tools (npm ci from .ci/openapi/package-lock.json)"
cp "$root/.ci/openapi/package.json" "$root/.ci/openapi/package-lock.json" "$root/.ci/openapi/redocly.yaml" "$work/"
(cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null) || die "npm ci"
bin="$work/node_modules/.bin"

step "dfserve on a sim: printer"
"$dfserve" --printer p1=sim: --journal "$work/journal.sqlite" --listen 127.0.0.1:0 >"$work/out" 2>&1 &
pid=$!
url=""
for _ in $(seq 100); do
    url="$(sed -n 's|.*listening on \(http://127\.0\.0\.1:[0-9]*\)/.*|\1|p' "$work/out" | head -n1)"
    [ -n "$url" ] && break
    kill -0 "$pid" 2>/dev/null || die "dfserve ended: $(cat "$work/out")"
    sleep 0.1
done
[ -n "$url" ] || die "dfserve did not say where it listens: $(cat "$work/out")"
curl -fsS "$url/v1/openapi.json" -o "$work/openapi.json" || die "GET /v1/openapi.json"

step "redocly lint"
(cd "$work" && "$bin/redocly" lint --config redocly.yaml --format=stylish openapi.json) || die "redocly lint"

step "openapi-typescript"
"$bin/openapi-typescript" "$work/openapi.json" -o "$work/types.ts" >/dev/null || die "openapi-typescript"

# One recorded answer: the body of METHOD PATH [BODY] as a constant of the
# schema named (a components/schemas name), into answers.ts.
n=0
record() {
    local schema="$1" method="$2" path="$3" body="${4:-}" file="$work/answer.json"
    local args=(-sS -o "$file" -w '%{http_code}' -X "$method" -H 'Prefer: wait=10')
    if [ -n "$body" ]; then args+=(-H 'Content-Type: application/json' --data "$body"); fi
    local status
    status="$(curl "${args[@]}" "$url$path")" || die "$method $path"
    n=$((n + 1))
    {
        echo "// $method $path -> $status"
        echo "export const answer$n: components[\"schemas\"][\"$schema\"] = $(cat "$file");"
    } >>"$work/answers.ts"
}

step "answers recorded from $url"
echo 'import type { components } from "./types";' >"$work/answers.ts"
receipt='{"lines":[{"name":"Chleb","quantity":"2","vat":"A","price":"3.50"},{"name":"Mleko","quantity":"1","vat":"A","price":"2.20","discount":{"kind":"percent","value":"10"}}],"payments":{"cash":"10.00","card":"4.00"},"total":"8.98","footer":["Zamowienie 1234"],"cashier":"Anna","till":"K1"}'
record Job POST /v1/printers/p1/receipts "$receipt"
record Job POST /v1/printers/p1/test-receipt
record Job POST /v1/printers/p1/cash-in '{"amount":"100.00"}'
record Job POST /v1/printers/p1/cash-out '{"amount":"20.00"}'
record Job POST /v1/printers/p1/display '{"text":"Welcome"}'
record Job POST /v1/printers/p1/cancel
record Job POST /v1/printers/p1/daily-report
record Problem POST /v1/printers/p1/clock '{"time":"2026-12-24T10:00:00"}'
record JobList GET '/v1/jobs?limit=3'
record JobList GET '/v1/jobs?kind=receipt'
record PrinterList GET /v1/printers
record Printer GET /v1/printers/p1
record PortList GET /v1/ports
record Health GET /healthz
record Health GET /readyz
record Problem GET /v1/printers/p9
record Problem POST /v1/printers/p1/receipts '{"lines":1}'

step "tsc --strict over $n answers"
(cd "$work" && "$bin/tsc" --strict --noEmit --target es2022 --module esnext --moduleResolution bundler answers.ts) ||
    die "the recorded answers do not fit the generated types"
step "ok"
