#!/usr/bin/env bash
# The progress indicator of a run without window with stderr on a terminal, one job and several: shown
# from the first frame on, counting the frames in their order; a message of the run stands on a line
# of its own and the indicator comes back after it; nothing of it stays on the screen at the end, and
# nothing of it is written when stderr is not a terminal.
# Arguments: source dir, build dir.
set -uo pipefail
source "$(dirname "$0")/support/common.sh"
src=$1
build=$2
segmira=$build/demo/segmira
synth=$build/tools/segmira-synth
require_programs "$segmira" "$synth"
command -v python3 >/dev/null || skip "no python3 to give the program a terminal"
terminal=$src/tests/e2e/support/on_terminal.py

"$synth" --frames 12 --config "$work/sample" >/dev/null || { echo "segmira-synth failed"; exit 1; }
cd "$work/sample"
# A file of another size among the first frames: its message comes while the indicator stands.
printf 'width 4\nheight 2\n1 2 3 4 5 6 7 8\n' >depth/00002-D.txt
message='Segmira: depth image "depth/00002-D.txt" is 4 x 2, not the working size 320 x 240; frame skipped'

# The counts of the indicator's updates, one a line.
counts() { tr '\r' '\n' <"$1" | sed -n 's/^frame \([0-9]*\)  .*/\1/p'; }

for jobs in 1 3; do
    name="--jobs $jobs"
    python3 "$terminal" "$work/raw$jobs" "$work/screen$jobs" "$segmira" --headless --jobs $jobs >"$work/out$jobs"
    check "$name: exits 0 on a terminal" [ $? -eq 0 ]
    check "$name: 11 frame lines on stdout" [ "$(grep -c '^frame=' "$work/out$jobs")" -eq 11 ]
    check "$name: the indicator counts from the first frame" [ "$(counts "$work/raw$jobs" | head -n 1)" = 1 ]
    check "$name: its counts rise" awk 'NR > 1 && $1 <= last { bad = 1 } { last = $1 } END { exit bad || NR == 0 }' \
        <(counts "$work/raw$jobs")
    check "$name: the message stands on a line of its own" grep -qxF "$message" "$work/screen$jobs"
    check "$name: the indicator comes back after the message" \
        grep -aq $'\rframe ' <(sed -n "/frame skipped/,\$p" "$work/raw$jobs" | tail -n +2)
    check "$name: nothing of the indicator stays on the screen" bash -c "! grep -q fps '$work/screen$jobs'"

    "$segmira" --headless --jobs $jobs >"$work/piped$jobs" 2>"$work/err$jobs"
    check "$name: exits 0 with stderr in a file" [ $? -eq 0 ]
    check "$name: no indicator in the file" bash -c "! grep -q \$'[\\r\\033]\\|fps' '$work/err$jobs'"
    check "$name: the terminal is left with the messages the file holds" cmp -s "$work/screen$jobs" "$work/err$jobs"
done
exit $fail
