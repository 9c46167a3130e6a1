#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, runs every test, then again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
segmira_install_deps

jobs=$(nproc 2>/dev/null || echo 2)
status=0

run_suite() {
    local dir=$1; shift
    cmake -S . -B "$dir" -DSEGMIRA_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1
}

echo "== build/ (warnings as errors)"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== build-asan/ (AddressSanitizer and UndefinedBehaviorSanitizer)"
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$san" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DSEGMIRA_BUILD_BENCH=OFF
echo "== build-fuzz/ (libFuzzer targets with clang, bounded runs)"
run_suite build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$san" \
    -DSEGMIRA_FUZZ=ON -DSEGMIRA_BUILD_TESTS=OFF -DSEGMIRA_BUILD_BENCH=OFF
exit $status
