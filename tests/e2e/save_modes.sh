#!/usr/bin/env bash
# segmira --save in every segmentation mode the configuration can select (STRM; with "PLANAR"; with
# "WER"; with "PSD.ConvexMesh"; "3D"; REGION; EDGE; the main loop's own flags) over three kinds of
# real data: ABW range images and NYU frames converted by ../shared/eval, and Kinect frames imported
# by segmira-import. Every run must end with status 0 (no signal, no sanitizer report) and write one
# frames.csv row and the files of every frame, whose labels agree with their plane tables. Two frames
# per kind: the second frame is where pool memory from the first can show. Skipped (77) without
# ../shared or without the converters' Python packages. Arguments: source dir, build dir.
set -uo pipefail
src=$1
build=$2
source "$src/tests/e2e/support/sanitizers.sh"
shared=$src/../shared
[ -d "$shared/data" ] && [ -d "$shared/eval" ] || skip "no ../shared/data and ../shared/eval beside the repository"
python=/usr/bin/python3
"$python" -c 'import numpy, PIL' 2>/dev/null || skip "the converters of ../shared/eval need python3-numpy and python3-pil"
segmira=$build/demo/segmira
import=$build/tools/segmira-import
require_programs "$segmira" "$import"
nFrames=2

# A folder holding frames 00000-D.txt ... of the given disparity text files, a two-camera calibration
# of their size and the base configuration lines (Segmira.base).
make_sequence() { # dir, method line, text files...
    local dir=$1 method=$2 i=0 f w h
    shift 2
    mkdir -p "$dir"
    for f in "$@"; do
        cp "$f" "$dir/$(printf '%05d-D.txt' "$i")"
        i=$((i + 1))
    done
    read -r w h < <(awk '/^width/ { w = $2 } /^height/ { print w, $2; exit }' "$dir/00000-D.txt")
    for camera in left right; do
        printf '[%s camera]\npwidth %d\npheight %d\nproj \n 500 0 %d %d\n 0 500 %d 0\n 0 0 1 0\n' \
            "$camera" "$w" "$h" $((w / 2)) $([ $camera = left ] && echo 0 || echo -37500) $((h / 2))
    done >"$dir/cameras.calib"
    printf 'VS.ImageFileName: 00000-D.txt\nStereoVision.CameraFileName: cameras.calib\n%s' "$method" \
        >"$dir/Segmira.base"
    echo "$w $h" >"$dir/size"
}

# ABW: range images as disparity text; NYU: 8-bit frames as disparity text (both by ../shared/eval).
abw=()
for n in $(seq 0 $((nFrames - 1))); do abw+=("$shared/data/segcomp-abw/abw.test.$n.range"); done
"$python" "$shared/eval/abw_convert.py" --disp --out "$work/abw-text" "${abw[@]}" >/dev/null ||
    { echo "FAIL: abw_convert.py"; exit 1; }
make_sequence "$work/abw" "" "$work"/abw-text/abw.test.*.txt
mapfile -t nyu < <(ls "$shared"/data/nyu-planes/depth8/nyu_*_depth8.png | head -n $nFrames)
"$python" "$shared/eval/nyu_convert.py" --disp --out "$work/nyu-text" "${nyu[@]}" >/dev/null ||
    { echo "FAIL: nyu_convert.py"; exit 1; }
make_sequence "$work/nyu" $'StereoVision.Method: KINECT\n' "$work"/nyu-text/nyu_*.txt
# Kinect: the recording's depth frames through the importer, with its calibration and the Kinect model.
mapfile -t kinect < <(ls "$shared"/data/kinect-oni/depth-png/*.png | head -n $nFrames)
"$import" "$work/kinect-import" "${kinect[@]}" >/dev/null 2>"$work/import.err" ||
    { echo "FAIL: segmira-import"; cat "$work/import.err"; exit 1; }
make_sequence "$work/kinect" $'StereoVision.Method: KINECT\n' "$work"/kinect-import/0*-D.txt

strm=$'PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\n'
declare -A modes=(
    [strm]="$strm"
    [planar]="${strm}PSD.SegmentationType: PLANAR"$'\n'
    [wer]="${strm}PSD.SegmentationType: PLANAR"$'\nPSD.SegmentationType: WER\n'
    [convexmesh]="${strm}PSD.SegmentationType: PLANAR"$'\nPSD.SegmentationType: WER\nPSD.ConvexMesh: yes\n'
    [3d]=$'PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: 3D\n'
    [region]=$'PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: REGION\n'
    [edge]=$'PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: EDGE\n'
    [mainloop]="PSD.SegmentationType: STRM"$'\n'
)

# The files of a save folder against its frames.csv: frame numbers, working-size images, labels that
# match the plane table's pixel counts, empty planes for fewer than three points, a mesh file with the
# frame's triangles.
check_save() { # dir, frames, width, height
    "$python" - "$@" <<'EOF'
import csv, sys
import numpy as np
from PIL import Image
folder, frames, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
problems = []
rows = list(csv.DictReader(open(f"{folder}/frames.csv")))
if [int(r["frame"]) for r in rows] != list(range(frames)):
    problems.append(f"frames.csv numbers {[r['frame'] for r in rows]}, expected 0..{frames - 1}")
for r in rows:
    stem = f"{folder}/{int(r['frame']):05d}"
    view = Image.open(stem + "-view.png")
    if view.size != (width, height) or view.mode != "RGB":
        problems.append(f"{stem}-view.png: {view.size} {view.mode}")
    labels = np.array(Image.open(stem + "-planes.png")).astype(np.int64)
    if labels.shape != (height, width):
        problems.append(f"{stem}-planes.png: {labels.shape}")
        continue
    planes = list(csv.DictReader(open(stem + "-planes.csv")))
    counts = np.bincount(labels.ravel(), minlength=len(planes) + 1)
    if len(counts) > len(planes) + 1:
        problems.append(f"{stem}-planes.png: label {len(counts) - 1} beyond the {len(planes)} planes")
    for p in planes:
        i = int(p["index"])
        if int(p["pixels"]) != counts[i + 1]:
            problems.append(f"{stem}: plane {i} has pixels={p['pixels']}, the label image {counts[i + 1]}")
        if int(p["points"]) > int(p["pixels"]):
            problems.append(f"{stem}: plane {i} has more points than pixels")
        if int(p["points"]) < 3 and (p["a"] or p["nx"]):
            problems.append(f"{stem}: plane {i} of {p['points']} points has a plane")
    segments = int(r["planar_segments"]) + int(r["segments3d"])
    if len(planes) != segments:
        problems.append(f"{stem}-planes.csv: {len(planes)} rows, frames.csv {segments} segments")
    triangles = int(r["triangles"])
    try:
        header = open(stem + "-mesh.ply", "rb").read(4096).decode("ascii", "replace")
        faces = [l for l in header.splitlines() if l.startswith("element face ")]
        if triangles == 0 or not faces or int(faces[0].split()[2]) != triangles:
            problems.append(f"{stem}-mesh.ply: {faces} for {triangles} triangles")
    except FileNotFoundError:
        if triangles > 0:
            problems.append(f"{stem}-mesh.ply missing for {triangles} triangles")
for p in problems[:10]:
    print("   ", p)
sys.exit(1 if problems else 0)
EOF
}

for kind in abw nyu kinect; do
    dir=$work/$kind
    read -r w h <"$dir/size"
    for mode in strm planar wer convexmesh 3d region edge mainloop; do
        label="$kind-$mode"
        { cat "$dir/Segmira.base"; printf '%s' "${modes[$mode]}"; echo end; } >"$dir/Segmira.cfg"
        (cd "$dir" && "$segmira" --headless --save "$work/out-$label" >"$work/$label.out" 2>"$work/$label.err")
        status=$?
        rows=$(($(wc -l <"$work/out-$label/frames.csv" 2>/dev/null || echo 0) - 1))
        if [ $status -ne 0 ] || grep -qE "$report" "$work/$label.err" || [ "$rows" -ne $nFrames ]; then
            echo "FAIL: $label: exit $status, $rows frames.csv rows of $nFrames"
            grep -E -A30 "$report" "$work/$label.err" | head -40
            tail -3 "$work/$label.err"
            fail=1
        elif ! check_save "$work/out-$label" $nFrames "$w" "$h"; then
            echo "FAIL: $label: the saved files disagree"
            fail=1
        else
            echo "ok: $label ($w x $h): $(tail -n 1 "$work/$label.out")"
        fi
    done
done
exit $fail
