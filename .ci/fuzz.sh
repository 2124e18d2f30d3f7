#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, over the in-memory line; fuzz_request over the
# service's request checks) and runs each one from
# its seed corpus for a bounded time. Prints each target's executions and
# crashes; fails on any crash, leak, hang or memory blow-up.
#   FUZZ_SECONDS  seconds per target (default 45)
#   FUZZ_BUILD    build directory (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-45}
build=${FUZZ_BUILD:-build-fuzz}
targets=(fuzz_exchange fuzz_parse fuzz_checks fuzz_commands fuzz_request)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (Debian packages clang and libclang-rt-dev)" >&2
  exit 1
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDFLIB_FUZZ=ON -DDFLIB_SERVICE=ON -DDFLIB_TESTS=OFF -DDFLIB_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >/dev/null

failed=0
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  artifacts="$build/fuzz-artifacts"
  mkdir -p "$work" "$artifacts"
  rm -f "$artifacts/$t-"*
  log="$build/fuzz-work/$t.log"
  rc=0
  # -close_fd_mask=3: the library's trace and echo stay out of the log;
  # libFuzzer and the sanitizers report on a descriptor of their own
  "$build/fuzz/$t" -max_total_time="$secs" -timeout=25 -rss_limit_mb=2048 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  crashes=$(find "$artifacts" -name "$t-*" | wc -l)
  echo "fuzz: $t: ${execs:-0} executions, $crashes crashes"
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    failed=1
    grep -a -E 'ERROR|fuzz/.*\.cpp:[0-9]+: |SUMMARY' "$log" | head -20 >&2 || true
    for a in "$artifacts/$t-"*; do [ -e "$a" ] && echo "fuzz: input kept in $a" >&2; done
  fi
done
exit "$failed"
