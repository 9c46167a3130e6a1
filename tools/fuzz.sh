#!/usr/bin/env bash
# Longer fuzzing runs: tools/fuzz.sh TARGET|all SECONDS [JOBS]
#   TARGET  as in tests/fuzz/fuzz_TARGET.cpp; "all" runs every target at once, each in its own process
#   SECONDS time per target (default 60)
#   JOBS    libFuzzer fork jobs per target (default 1; "all" with 6 targets then keeps 6 cores busy)
# A crash does not end the run (-fork with -ignore_crashes): every crashing input is written to
# tests/fuzz/crashes/TARGET-crash-<sha1> and fuzzing goes on. Once a crash is fixed, move its input to
# tests/fuzz/regressions/TARGET/, which ctest replays. At the end one line per target gives its
# executions, executions per second and the crash files it wrote.
# SEGMIRA_FUZZ_BUILD names another build folder than build-fuzz/ (so a long run can go beside
# ./test.sh); logs and the growing corpora stay in that folder.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: tools/fuzz.sh TARGET|all SECONDS [JOBS]} seconds=${2:-60} jobs=${3:-1}
build=${SEGMIRA_FUZZ_BUILD:-build-fuzz}
source tools/deps.sh
segmira_install_deps
if [ "$target" = all ]; then
    targets=()
    for src in tests/fuzz/fuzz_*.cpp; do
        name=${src##*/fuzz_}
        targets+=("${name%.cpp}")
    done
else
    [ -f "tests/fuzz/fuzz_$target.cpp" ] || { echo "fuzz.sh: no target tests/fuzz/fuzz_$target.cpp" >&2; exit 2; }
    targets=("$target")
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -DSEGMIRA_FUZZ=ON -DSEGMIRA_BUILD_TESTS=OFF -DSEGMIRA_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
mkdir -p tests/fuzz/crashes

# Runs one target; its log goes to $build/fuzz-TARGET.log.
fuzz_one() {
    local t=$1 corpus=$build/corpus-$1
    mkdir -p "$corpus"
    cp -rn "tests/fuzz/corpus/$t"/. "$corpus"/ 2>/dev/null || true
    "$build/tests/fuzz/fuzz_$t" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="tests/fuzz/crashes/$t-" "$corpus" >"$build/fuzz-$t.log" 2>&1 || true
}

start=$(date +%s)
touch "$build/fuzz-start"
pids=()
for t in "${targets[@]}"; do
    fuzz_one "$t" &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || true
done
elapsed=$(($(date +%s) - start))

# Totals: the last progress line of a fork run ("#N: cov: ... time: Ts ...") holds the executions of
# all its jobs; the rate is their number over the time.
status=0
printf '%-12s %14s %10s %8s  %s\n' target executions exec/s seconds "new crash files"
for t in "${targets[@]}"; do
    log=$build/fuzz-$t.log
    line=$(grep -E '^#[0-9]+: ' "$log" | tail -n 1 || true)
    runs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$line")
    time=$(sed -n 's/.* time: \([0-9]*\)s.*/\1/p' <<<"$line")
    rate="?"
    [ -n "$runs" ] && [ "${time:-0}" -gt 0 ] && rate=$((runs / time))
    crashes=$(find tests/fuzz/crashes -maxdepth 1 -name "$t-*" -newer "$build/fuzz-start" | wc -l)
    printf '%-12s %14s %10s %8s  %s\n' "$t" "${runs:-?}" "$rate" "${time:-$elapsed}" "$crashes"
    [ "$crashes" -eq 0 ] || status=1
done
echo "logs: $build/fuzz-TARGET.log; crashing inputs: tests/fuzz/crashes/"
exit $status
