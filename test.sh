#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, runs every test, then again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz targets; ends with the list of the
# tests that were skipped and the reason each gave.
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
segmira_install_deps

jobs=$(nproc 2>/dev/null || echo 2)
status=0
skipped=()

# The reason a skipped test gave: its "skip: ..." line (end-to-end scripts), the message after
# GoogleTest's "Skipped", or else its last line of output.
skip_reason() { # build dir, test name
    awk -v name="$2" '
        $2 == "Testing:" && $3 == name { inside = 1; next }
        inside && /^<end of output>/ { exit }
        inside {
            if (!found && match($0, /^(skip|SKIP)[: ]+/)) { reason = substr($0, RLENGTH + 1); found = 1 }
            if (!found && previous ~ /: Skipped$/ && $0 != "") { reason = $0; found = 1 }
            if ($0 != "" && $0 !~ /^-+$/ && $0 !~ /^\[/) last = $0
            previous = $0
        }
        END { print (found ? reason : last) }' "$1/Testing/Temporary/LastTest.log"
}

run_suite() {
    local dir=$1; shift
    cmake -S . -B "$dir" -DSEGMIRA_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 | tee ctest.log; exit "${PIPESTATUS[0]}") ||
        status=1
    local name
    while read -r name; do
        [ -n "$name" ] && skipped+=("$dir: $name: $(skip_reason "$dir" "$name")")
    done < <(sed -n '/The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' \
        "$dir/ctest.log")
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
if [ ${#skipped[@]} -eq 0 ]; then
    echo "== no test was skipped"
else
    echo "== skipped tests (${#skipped[@]})"
    printf '  %s\n' "${skipped[@]}"
fi
exit $status
