#!/usr/bin/env bash
# Runs one fuzz target for longer: tools/fuzz.sh TARGET SECONDS (TARGET as in tests/fuzz/fuzz_TARGET.cpp).
# New crashing inputs land in tests/fuzz/crashes/; move them to tests/fuzz/regressions/TARGET/ once fixed.
# SEGMIRA_FUZZ_BUILD names another build folder than build-fuzz/ (so a long run can go beside ./test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: tools/fuzz.sh TARGET SECONDS} seconds=${2:-60}
build=${SEGMIRA_FUZZ_BUILD:-build-fuzz}
source tools/deps.sh
segmira_install_deps
CC=clang CXX=clang++ cmake -S . -B "$build" -DSEGMIRA_FUZZ=ON -DSEGMIRA_BUILD_TESTS=OFF -DSEGMIRA_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "fuzz_$target"
mkdir -p tests/fuzz/crashes "$build/corpus-$target"
cp -rn "tests/fuzz/corpus/$target"/. "$build/corpus-$target"/ 2>/dev/null || true
exec "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -artifact_prefix=tests/fuzz/crashes/ "$build/corpus-$target" "tests/fuzz/corpus/$target"
