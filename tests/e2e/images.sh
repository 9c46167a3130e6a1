#!/usr/bin/env bash
# Depth images straight into segmira (--images) against the import route, on the Redwood, TUM and
# NYU frames of ../shared/data: the same labels and plane rows; --intrinsics in both routes; the
# built-in settings for --sensor from an empty folder; segmira-import's argument orders, folder
# arguments and summary line; the progress indicator only on a terminal. Skipped (77) when the data
# is absent. Arguments: source dir, build dir.
set -uo pipefail
source "$(dirname "$0")/support/common.sh"
src=$1
build=$2
segmira=$build/demo/segmira
import=$build/tools/segmira-import
data=$src/../shared/data
require_programs "$segmira" "$import"
if ! [ -d "$data/rgbd-formats/redwood/depth" ] || ! [ -f "$data/rgbd-formats/formats/TUM_depth.png" ]; then
    echo "skip: real data not found under $data/rgbd-formats"
    exit 77
fi
# Absolute names: the runs below start in other folders.
data=$(cd "$data" && pwd)
redwood=$data/rgbd-formats/redwood/depth
tum=$data/rgbd-formats/formats/TUM_depth.png
nyu=$data/rgbd-formats/formats/NYU_depth.pgm
oni=$data/kinect-oni/test.oni

# The frame lines without the source and the times, which differ between the routes.
counts() { grep '^frame=' "$1" | sed -E 's/ source=[^ ]+//; s/ ms=[0-9.]+$//'; }
# Every file of a --save folder but frames.csv (sources, times) and the views (the source's name).
same_results() { # dir, dir
    local f
    for f in "$1"/*-planes.png "$1"/*-convex.png "$1"/*-planes.csv "$1"/*-mesh.ply; do
        cmp -s "$f" "$2/$(basename "$f")" || { echo "  differs: $(basename "$f")"; return 1; }
    done
}

# name, import and segmira options, images...
compare_routes() {
    local name=$1 options=$2; shift 2
    local dir=$work/$name
    mkdir -p "$dir/empty"
    # shellcheck disable=SC2086
    "$import" $options "$dir/imported" "$@" >"$dir/import.out" 2>"$dir/import.err" ||
        { echo "FAIL: $name: segmira-import"; cat "$dir/import.err"; fail=1; return; }
    (cd "$dir/imported" && "$segmira" --headless --save "$dir/save-imported" >"$dir/imported.out" 2>"$dir/imported.err")
    check "$name: the imported sequence runs" [ $? -eq 0 ]
    # From an empty folder: no configuration file, the built-in settings.
    # shellcheck disable=SC2086
    (cd "$dir/empty" && "$segmira" --headless --images "$@" $options --save "$dir/save-direct" \
        >"$dir/direct.out" 2>"$dir/direct.err")
    check "$name: --images runs from an empty folder" [ $? -eq 0 ]
    check "$name: --images says it uses the built-in settings" grep -q 'built-in settings: STRM with PLANAR' "$dir/direct.err"
    check "$name: --images writes nothing beside the run" [ -z "$(ls -A "$dir/empty")" ]
    check "$name: the same frames with the same counts" [ "$(counts "$dir/direct.out")" = "$(counts "$dir/imported.out")" ]
    check "$name: the frame count" [ "$(grep -c '^frame=' "$dir/direct.out")" -eq "$#" ]
    check "$name: the same labels, plane rows and meshes" same_results "$dir/save-direct" "$dir/save-imported"
    check "$name: the source is the image" grep -q "^frame=0 source=$1 " "$dir/direct.out"
}

compare_routes redwood "" "$redwood"/*.png
compare_routes redwood-intrinsics "--intrinsics 525,525,319.5,239.5" "$redwood"/*.png
compare_routes tum "--scale 5000" "$tum"
[ -f "$nyu" ] && compare_routes nyu "" "$nyu"

# The intrinsics change the metric columns only: the same segments, other distances.
check "--intrinsics keeps the labels" cmp -s "$work/redwood/save-direct/00000-planes.png" \
    "$work/redwood-intrinsics/save-direct/00000-planes.png"
check "--intrinsics changes the plane distances" \
    bash -c '! cmp -s "$0" "$1"' "$work/redwood/save-direct/00000-planes.csv" "$work/redwood-intrinsics/save-direct/00000-planes.csv"
# Redwood's floor, the largest segment (the whole floor, out to the far wall): 492 mm from the camera
# with the true intrinsics (fx = 525), 440 mm with the Kinect's. (The near floor alone fits 441 and
# 395 mm: the far floor's depths, quantised to whole disparities, pull the least-squares plane.)
floor_mm() { sort -t, -k2 -n -r "$1" | head -n 1 | cut -d, -f10; }
check "the floor lies 487-497 mm away with --intrinsics" \
    awk -v d="$(floor_mm "$work/redwood-intrinsics/save-direct/00000-planes.csv")" 'BEGIN { exit !(d > 487 && d < 497) }'
check "the floor lies about 10 % nearer with the Kinect's intrinsics" \
    awk -v d="$(floor_mm "$work/redwood/save-direct/00000-planes.csv")" 'BEGIN { exit !(d > 435 && d < 445) }'

# TUM units read as millimetres: one warning naming --scale, in both routes.
(cd "$work" && "$segmira" --headless --images "$tum" >/dev/null 2>"$work/tum-mm.err")
check "TUM without --scale: one warning naming --scale" \
    [ "$(grep -c 'warning: the median depth of .* outside 0.2 to 12 m; .*--scale S' "$work/tum-mm.err")" -eq 1 ]
"$import" "$work/tum-mm" "$tum" >/dev/null 2>"$work/tum-import.err"
check "segmira-import warns the same" grep -q 'segmira-import: warning: the median depth of .*--scale S' "$work/tum-import.err"
check "with --scale 5000 no warning" bash -c '! grep -q warning "$0"' "$work/tum/direct.err"

# segmira-import: options after OUT_DIR, a folder argument, the summary line, no empty folder left.
"$import" "$work/order1" --scale 5000 "$tum" >"$work/order1.out" 2>&1
check "options after OUT_DIR: exit 0" [ $? -eq 0 ]
check "options after OUT_DIR are applied" cmp -s "$work/order1/00000-D.txt" "$work/tum/imported/00000-D.txt"
"$import" "$work/order2" "$tum" --scale=5000 >/dev/null 2>&1
check "options at the end are applied" cmp -s "$work/order2/00000-D.txt" "$work/tum/imported/00000-D.txt"
"$import" "$work/folder" "$redwood" >"$work/folder.out" 2>&1
check "a folder argument imports its images" [ -f "$work/folder/00004-D.txt" ] && [ ! -f "$work/folder/00005-D.txt" ]
check "the folder's frames equal the listed ones" cmp -s "$work/folder/00003-D.txt" "$work/redwood/imported/00003-D.txt"
check "the summary line" grep -qx "segmira-import: 5 frames written to \"$work/folder\"" "$work/folder.out"
touch "$work/not-an-image.png"
"$import" "$work/partly" "$tum" "$work/not-an-image.png" "$work/absent.png" >"$work/partly.out" 2>/dev/null
check "the summary counts the skipped images by reason" grep -qx \
    "segmira-import: 1 frame written to \"$work/partly\"; 2 skipped (1 cannot be opened, 1 not a depth image)" \
    "$work/partly.out"
"$import" "$work/nothing" "$work/absent.png" >/dev/null 2>"$work/nothing.err"
check "nothing importable: exit 1" [ $? -eq 1 ]
check "nothing importable: no folder left" [ ! -e "$work/nothing" ]
"$import" "$work/bad" "$tum" --bogus >/dev/null 2>"$work/bad.err"
check "an unknown option anywhere: exit 2" [ $? -eq 2 ]
check "an unknown option anywhere: nothing written" [ ! -e "$work/bad" ]

# The progress indicator: on a terminal (script gives the run one), never when stderr is a file.
if command -v script >/dev/null; then
    script -qec "\"$segmira\" --headless --images \"$redwood\" >/dev/null" "$work/tty.log" >/dev/null 2>&1
    check "on a terminal the progress indicator shows frames of the total" grep -aq $'\rframe [1-5]/5  ' "$work/tty.log"
    check "and it is cleared at the end" grep -aq $'\r\033\[K' "$work/tty.log"
fi
check "no progress indicator when stderr is a file" bash -c '! grep -q "fps" "$0"' "$work/redwood/direct.err"

# --sensor without a configuration file: the built-in settings at 320 x 240.
if [ -f "$oni" ]; then
    mkdir -p "$work/sensor"
    (cd "$work/sensor" && "$segmira" --headless --sensor "$oni" >"$work/sensor.out" 2>"$work/sensor.err")
    check "--sensor from an empty folder: exit 0" [ $? -eq 0 ]
    check "--sensor from an empty folder: 12 frames" grep -q '^frames=12 ' "$work/sensor.out"
    check "--sensor from an empty folder: one line names the built-in settings" \
        [ "$(grep -c 'no configuration file "Segmira.cfg"; built-in settings: STRM with PLANAR, the Kinect model at 320 x 240' "$work/sensor.err")" -eq 1 ]
    check "--sensor from an empty folder: every frame has planar segments" \
        awk '/^frame=/ { split($7, p, "="); if (p[2] <= 0) bad = 1 } END { exit bad }' "$work/sensor.out"
else
    echo "skip: --sensor with the built-in settings (no recording)"
fi
mkdir -p "$work/bare"
(cd "$work/bare" && "$segmira" --headless >/dev/null 2>"$work/none.err")
check "no configuration file and no input: exit 1 with a message naming the remedies" \
    grep -q 'cannot be read; run in its folder, or give --config FILE, --images PATH... or --sensor URI' "$work/none.err"

exit $fail
