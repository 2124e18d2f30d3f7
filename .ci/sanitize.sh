#!/usr/bin/env bash
# Sanitizer builds: the whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan), and the serial, link, fault and
# handle tests, where threads meet (several handles at once, the plain API
# from two threads, a cancel from another thread), and the service's (its
# workers, the doors' threads, the journal shared between them, dfserve run
# by the tests built the same way) under ThreadSanitizer (build-tsan). Any
# report fails the run.
#   SANITIZE_ASAN_BUILD  build directory of the first (default build-asan)
#   SANITIZE_TSAN_BUILD  build directory of the second (default build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
asan_build=${SANITIZE_ASAN_BUILD:-build-asan}
tsan_build=${SANITIZE_TSAN_BUILD:-build-tsan}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

# halt_on_error and exitcode make a report a failed test; LeakSanitizer runs
# at every test process's exit
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87
# die_after_fork=0: the killed-service tests run a Service, threads and all,
# in a child forked from the test, which ThreadSanitizer otherwise ends at
# its first thread; a report in the child ends it with 88, which the test
# that checks where the child ended sees. .ci/tsan.supp says what it leaves
# out and why
export TSAN_OPTIONS=halt_on_error=1:exitcode=88:second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/.ci/tsan.supp

echo "sanitize: AddressSanitizer + UndefinedBehaviorSanitizer, every test"
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$asan_build" -DCMAKE_BUILD_TYPE=Debug -DDFLIB_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$asan_build" -j"$jobs" >/dev/null
# One test is left to the plain build and to ThreadSanitizer: it forks the
# test process, threads and all, and runs a whole Service in the child, where
# this AddressSanitizer's allocator may stay locked for good (its locks are
# not taken around fork, so one that another thread held at the fork is held
# in the child, and an allocation there waits on it)
asan_skip='^service_core_recovery\.TheServiceKilledAtEachPointOfAReceipt$'
# The Python binding and the quick start's C and Python blocks load the
# instrumented libdflib.so into a program that is not (python3, a plain cc
# build), where the sanitizer's runtime refuses to start: they are the plain
# build's tests
asan_skip+='|^python_client$|^quickstart_runs_as_written$'
ctest --test-dir "$asan_build" -j"$jobs" --output-on-failure --timeout 300 -E "$asan_skip"

echo "sanitize: ThreadSanitizer, serial, link, fault, handle and service tests"
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$tsan_build" -DCMAKE_BUILD_TYPE=Debug -DDFLIB_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
# the service's test programs bring dfserve with them
tsan_targets=(test_serial test_link test_faults test_handle dfsim test_service_core test_service_http test_service_mqtt)
cmake --build "$tsan_build" -j"$jobs" --target "${tsan_targets[@]}" >/dev/null
# ThreadSanitizer needs the address layout it knows: with a kernel that
# randomises mappings more widely it stops at once, so address randomisation
# is turned off for the test processes where that can be done
norand=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norand=(setarch "$(uname -m)" -R); fi
# only these programs are built: the other areas' tests stand as *_NOT_BUILT,
# and the tests of the C header, the shared library and the page (not built
# here) are left out, and so are the clients', the quick start's and the
# examples' (their programs are not built here either)
"${norand[@]}" ctest --test-dir "$tsan_build" -j"$jobs" --output-on-failure --timeout 300 \
  -E '_NOT_BUILT$|^c_header|^shared_library_exports|^web_page|^python_client|^js_client|^quickstart|^example_receipt'
