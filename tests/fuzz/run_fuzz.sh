#!/usr/bin/env bash
# Replays the regression inputs of one fuzz target, then fuzzes it for a bounded number of runs over a
# scratch copy of its seed corpus (so the committed corpus is never changed by a test run).
set -euo pipefail
target=$1 corpus=$2 regressions=$3 runs=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions" 2>/dev/null)" ]; then
    "$target" -runs=0 "$regressions"/* >/dev/null 2>"$work/replay.log" || { cat "$work/replay.log"; exit 1; }
fi
mkdir -p "$work/corpus"
[ -d "$corpus" ] && cp -r "$corpus"/. "$work/corpus"/
cd "$work"
"$target" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -seed=1 -print_final_stats=1 \
    "$work/corpus" >"$work/fuzz.log" 2>&1 || { tail -60 "$work/fuzz.log"; exit 1; }
grep -E '^stat::number_of_executed_units' "$work/fuzz.log" || true
