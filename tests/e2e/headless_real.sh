#!/usr/bin/env bash
# segmira without a window on real depth frames: frames imported from ../shared/data with
# segmira-import, and the Kinect recording played through the sensor path (--sensor).
# Skipped (77) when the data is absent. Arguments: source dir, build dir.
set -uo pipefail
source "$(dirname "$0")/support/common.sh"
src=$1
build=$2
segmira=$build/demo/segmira
import=$build/tools/segmira-import
data=$src/../shared/data
require_programs "$segmira" "$import"

ran=0
frame_re='^frame=[0-9]+ source=[^ ]+ points=[0-9]+ triangles=[0-9]+ valid=[0-9]+ convex=[0-9]+ planar=[0-9]+ segments3d=[0-9]+ ms=[0-9]+\.[0-9]{3}$'

# name, import options, images...
run_imported() {
    local name=$1 options=$2; shift 2
    local images=()
    for f in "$@"; do [ -f "$f" ] && images+=("$f"); done
    if [ ${#images[@]} -eq 0 ]; then
        echo "skip: $name (no data)"
        return
    fi
    ran=1
    local dir=$work/$name
    # shellcheck disable=SC2086
    if ! "$import" $options "$dir" "${images[@]}" >"$work/$name.import" 2>&1; then
        echo "FAIL: $name: segmira-import"; cat "$work/$name.import"; fail=1; return
    fi
    (cd "$dir" && "$segmira" --headless >"$work/$name.out" 2>"$work/$name.err")
    local code=$?
    local n=${#images[@]}
    check "$name: exit code 0" [ $code -eq 0 ]
    check "$name: $n frame lines of the fixed form" [ "$(grep -Ec "$frame_re" "$work/$name.out")" -eq "$n" ]
    check "$name: summary counts $n frames" grep -q "^frames=$n " "$work/$name.out"
    check "$name: every frame has points and a mesh" \
        awk '/^frame=/ { split($3, p, "="); split($4, t, "="); if (p[2] <= 0 || t[2] <= 0) bad = 1 }
             END { exit bad }' "$work/$name.out"
    [ $code -eq 0 ] || cat "$work/$name.err"
}

run_imported redwood "" "$data"/rgbd-formats/redwood/depth/*.png
run_imported openni-tiff "" "$data"/openni-frames/tiff/*.tiff
run_imported kinect-png "" "$data"/kinect-oni/depth-png/*.png

# The recording through OpenNI2: the real capture path, 12 frames, then the end.
oni=$data/kinect-oni/test.oni
if [ -f "$oni" ] && [ -f "$work/kinect-png/Segmira.cfg" ]; then
    ran=1
    (cd "$work/kinect-png" && "$segmira" --headless --sensor "$oni" >"$work/oni.out" 2>"$work/oni.err")
    code=$?
    check "recording: exit code 0" [ $code -eq 0 ]
    check "recording: 12 frames" [ "$(grep -Ec "$frame_re" "$work/oni.out")" -eq 12 ]
    check "recording: the source is the recording" grep -q "^frame=0 source=$oni " "$work/oni.out"
    check "recording: summary counts 12 frames" grep -q '^frames=12 ' "$work/oni.out"
    [ $code -eq 0 ] || cat "$work/oni.err"
else
    echo "skip: recording (no data)"
fi

if [ $ran -eq 0 ]; then
    echo "real data not found under $data"
    exit 77
fi
exit $fail
