#!/usr/bin/env bash
# Builds everything and runs every test (README command 2).
set -euo pipefail
cd "$(dirname "$0")"
# what the build and the tests need, installed where missing
./tools/setup.sh test
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDFLIB_REQUIRE_ALL=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 180
