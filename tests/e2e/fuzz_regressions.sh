#!/usr/bin/env bash
# Image inputs that once ended a reader by a signal (../shared/fuzz-regressions/import and the fuzz
# targets' own regression folders), given to the programs as a user would: to segmira-import and to
# segmira --images under every extension (a message naming the file, exit status 1), and to segmira
# as a depth sequence's grey-level stand-in "-D.bmp" (a message naming it; the frame is processed
# without depth, exit status 0). Never a signal or a sanitizer report. Arguments: source dir, build dir.
set -uo pipefail
src=$1
build=$2
source "$src/tests/e2e/support/sanitizers.sh"
segmira=$build/demo/segmira
import=$build/tools/segmira-import
synth=$build/tools/segmira-synth
require_programs "$segmira" "$import" "$synth"

# The images: the import target's inputs lose their first byte (the target's choice of extension).
mkdir -p "$work/inputs"
for f in "$src"/../shared/fuzz-regressions/import/* "$src"/tests/fuzz/regressions/import/*; do
    [ -f "$f" ] && tail -c +2 "$f" >"$work/inputs/import-$(basename "$f")"
done
for f in "$src"/tests/fuzz/regressions/depthimage/*; do
    [ -f "$f" ] && cp "$f" "$work/inputs/depthimage-$(basename "$f")"
done
[ -n "$(ls -A "$work/inputs")" ] || skip "no regression inputs"

# Exit status and stderr of a run; fails on a signal or a sanitizer report.
expect() { # label, expected status, text stderr must hold, command...
    local label=$1 want=$2 text=$3 status
    shift 3
    "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    if [ $status -ne "$want" ] || grep -qE "$report" "$work/err" || ! grep -qF -- "$text" "$work/err"; then
        echo "FAIL: $label: exit $status (expected $want), stderr:"
        head -20 "$work/err"
        fail=1
    else
        echo "ok: $label: exit $status, $(grep -F -- "$text" "$work/err" | head -n 1)"
    fi
}

"$synth" --frames 2 --config "$work/sample" >/dev/null || { echo "segmira-synth failed"; exit 1; }
for input in "$work"/inputs/*; do
    name=$(basename "$input")
    for ext in bmp png tif pgm; do
        image=$work/$name.$ext
        cp "$input" "$image"
        expect "segmira-import $name.$ext" 1 "\"$image\"" "$import" --force "$work/imported" "$image"
        expect "segmira --images $name.$ext" 1 "\"$image\"" "$segmira" --headless --images "$image"
    done
    rm -f "$work/sample/depth/00000-D.txt"
    cp "$input" "$work/sample/depth/00000-D.bmp"
    expect "segmira with $name as 00000-D.bmp" 0 '"depth/00000-D.bmp"' \
        bash -c 'cd "$1" && exec "$2" --headless' _ "$work/sample" "$segmira"
done
exit $fail
