#!/bin/sh
# Installs what is needed, then builds and runs every test three times: in the plain
# build, under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer. Any failing test or sanitizer report fails the run. Needs root
# (or sudo) for the packages and for the network namespaces the tests run in.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

jobs=$(nproc)
supp="$top/tests/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1:exitcode=66"

status=0
for variant in plain address thread; do
    build="$top/build/$variant"
    sanitizer=""
    [ "$variant" = plain ] || sanitizer="$variant"
    echo "=== $variant build"
    cmake -S "$top" -B "$build" -G Ninja -DBUILD_TESTING=ON -DZORV_SANITIZER="$sanitizer"
    cmake --build "$build" -j "$jobs"
    # Tests on every core starve threads of the program for longer than its timing allows:
    # an adapter driver must answer within 300 ms, and a window manager must place the
    # window before the program reads its place back. Half the cores leave room for both.
    testJobs=$(( (jobs + 1) / 2 ))
    echo "=== $variant tests"
    ctest --test-dir "$build" --output-on-failure -j "$testJobs" || status=1
done
exit $status
