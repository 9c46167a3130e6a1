#!/usr/bin/env bash
# segmira without a window on a synthetic sample: one line per frame and a summary on stdout, the
# options, a missing display, and the messages of a bad start-up.
# Arguments: source dir, build dir.
set -uo pipefail
source "$(dirname "$0")/support/common.sh"
build=$2
segmira=$build/demo/segmira
synth=$build/tools/segmira-synth
require_programs "$segmira" "$synth"

"$synth" --frames 4 --config "$work/sample" >/dev/null || { echo "segmira-synth failed"; exit 1; }
cd "$work/sample"

frame_re='^frame=[0-9]+ source=[^ ]+ points=[0-9]+ triangles=[0-9]+ valid=[0-9]+ convex=[0-9]+ planar=[0-9]+ segments3d=[0-9]+ ms=[0-9]+\.[0-9]{3}$'
summary_re='^frames=[0-9]+ median_ms=[0-9]+\.[0-9]{3} max_ms=[0-9]+\.[0-9]{3} wall_s=[0-9]+\.[0-9]{3} fps=[0-9]+\.[0-9]{2}$'

# Every frame of the sequence, in order, then the summary.
"$segmira" --headless >"$work/out" 2>"$work/err"
code=$?
check "headless run exits 0" [ $code -eq 0 ]
check "one line per frame and a summary" [ "$(wc -l <"$work/out")" -eq 5 ]
check "per-frame lines have the fixed form" [ "$(grep -Ec "$frame_re" "$work/out")" -eq 4 ]
check "summary line has the fixed form" grep -Eq "$summary_re" <(tail -n 1 "$work/out")
check "summary counts 4 frames" grep -q '^frames=4 ' "$work/out"
for n in 0 1 2 3; do
    check "frame $n comes from depth/0000$n-D.txt" \
        grep -q "^frame=$n source=depth/0000$n-D.txt " "$work/out"
done
# The sample runs STRM with planar grouping: a mesh and convex segments in every frame.
check "every frame has a mesh and convex segments" \
    awk '/^frame=/ { split($4, t, "="); split($5, v, "="); split($6, c, "=");
                     if (t[2] <= 0 || v[2] <= 0 || v[2] > t[2] || c[2] <= 0) bad = 1 }
         END { exit bad }' "$work/out"

# --frames stops early.
"$segmira" --headless --frames 2 >"$work/out2" 2>/dev/null
check "--frames 2 processes two frames" [ "$(grep -c '^frame=' "$work/out2")" -eq 2 ]
check "--frames 2 summary" grep -q '^frames=2 ' "$work/out2"

# No display: the program says so and runs headless.
env -u DISPLAY "$segmira" --frames 1 >"$work/out3" 2>"$work/err3"
code=$?
check "without DISPLAY exits 0" [ $code -eq 0 ]
check "without DISPLAY says it runs headless" grep -q 'running headless' "$work/err3"
check "without DISPLAY prints the frame line" grep -Eq "$frame_re" "$work/out3"

# A display that no X server serves: the same.
DISPLAY=:9876 "$segmira" --frames 1 >"$work/out3b" 2>"$work/err3b"
code=$?
check "unreachable display exits 0" [ $code -eq 0 ]
check "unreachable display says it runs headless" grep -q 'cannot be reached; running headless' "$work/err3b"
check "unreachable display prints the frame line" grep -Eq "$frame_re" "$work/out3b"

# --config: relative names in the file are taken relative to the file's folder.
(cd "$work" && "$segmira" --headless --config sample/Segmira.cfg --frames 1 >"$work/out4" 2>"$work/err4")
check "--config FILE from another folder finds the names in it" grep -q '^frames=1 ' "$work/out4"
check "the frame source is found through the file's folder" grep -q '^frame=0 source=sample/depth/00000-D.txt ' "$work/out4"
cp Segmira.cfg "$work/other.cfg"
"$segmira" --headless --config "$work/other.cfg" >"$work/out5" 2>"$work/err5"
code=$?
check "a copy of the file in another folder stops start-up with exit code 1" [ $code -eq 1 ]
check "the message names the calibration file in the copy's folder" grep -q "$work/kinect-320x240.calib" "$work/err5"

# A configuration file named with --config must exist.
"$segmira" --headless --config "$work/none.cfg" >/dev/null 2>"$work/err6"
code=$?
check "missing configuration: exit code 1" [ $code -eq 1 ]
check "missing configuration: the message names it" grep -q 'configuration file ".*none.cfg" cannot be read$' "$work/err6"

# Options.
"$segmira" --help >"$work/help" 2>&1
check "--help exits 0" [ $? -eq 0 ]
check "--help lists --headless" grep -q -- '--headless' "$work/help"
"$segmira" --version >"$work/version" 2>&1
check "--version exits 0 and names the program" grep -q '^segmira ' "$work/version"
"$segmira" --no-such-option >/dev/null 2>"$work/err7"
check "unknown option: exit code 2" [ $? -eq 2 ]
check "unknown option: message" grep -q 'unknown argument' "$work/err7"

exit $fail
