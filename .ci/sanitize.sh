#!/usr/bin/env bash
# Sanitizer builds: the whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan), and the serial, link, fault and
# handle tests, where threads meet (several handles at once, the plain API
# from two threads, a cancel from another thread), under ThreadSanitizer
# (build-tsan). Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

# halt_on_error and exitcode make a report a failed test; LeakSanitizer runs
# at every test process's exit
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87
export TSAN_OPTIONS=halt_on_error=1:exitcode=88:second_deadlock_stack=1

echo "sanitize: AddressSanitizer + UndefinedBehaviorSanitizer, every test"
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDFLIB_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build build-asan -j"$jobs" >/dev/null
ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 300

echo "sanitize: ThreadSanitizer, serial, link, fault and handle tests"
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DDFLIB_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build build-tsan -j"$jobs" --target test_serial test_link test_faults test_handle dfsim >/dev/null
# ThreadSanitizer needs the address layout it knows: with a kernel that
# randomises mappings more widely it stops at once, so address randomisation
# is turned off for the test processes where that can be done
norand=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norand=(setarch "$(uname -m)" -R); fi
# only these four programs are built: the other areas' tests stand as *_NOT_BUILT,
# and the tests of the shared library and of the page (not built here) are left out
"${norand[@]}" ctest --test-dir build-tsan -j"$jobs" --output-on-failure --timeout 300 -E '_NOT_BUILT$|^c_header|^shared_library_exports|^web_page'
