#!/usr/bin/env bash
# segmira --save: the files of every frame on a synthetic sample and on real frames imported from
# ../shared/data (skipped when absent), the refusal to overwrite without --force, a folder that
# cannot be made, and (where Open3D or MeshLab is installed) the mesh read by those tools.
# Arguments: source dir, build dir.
set -uo pipefail
source "$(dirname "$0")/support/common.sh"
src=$1
build=$2
segmira=$build/demo/segmira
synth=$build/tools/segmira-synth
import=$build/tools/segmira-import
data=$src/../shared/data
require_programs "$segmira" "$synth" "$import"

frames_header='frame,source,points,triangles,valid_triangles,convex_segments,planar_segments,segments3d,ms,wall_ms'
planes_header='index,pixels,points,a,b,c,nx,ny,nz,distance_mm,rms_mm'

# PNG header fields: width, height, bit depth, colour type.
png_info() {
    local b
    b=($(od -An -tu1 -j16 -N10 "$1"))
    echo "$(( (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3] )) $(( (b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7] )) ${b[8]} ${b[9]}"
}

# Every file of frames 0 ... n-1 in dir, the label images 16-bit grey of w x h, the view 8-bit colour.
check_frames() { # name, dir, n, w, h
    local name=$1 dir=$2 n=$3 w=$4 h=$5 k f missing=0 bad=0
    check "$name: frames.csv header" [ "$(head -n 1 "$dir/frames.csv")" = "$frames_header" ]
    check "$name: frames.csv has $n rows" [ "$(($(wc -l <"$dir/frames.csv") - 1))" -eq "$n" ]
    for ((k = 0; k < n; k++)); do
        f=$(printf '%s/%05d' "$dir" "$k")
        for s in -view.png -convex.png -planes.png -planes.csv -mesh.ply; do
            [ -s "$f$s" ] || { echo "missing $f$s"; missing=1; }
        done
        [ "$(png_info "$f-view.png")" = "$w $h 8 2" ] || { echo "$f-view.png: $(png_info "$f-view.png")"; bad=1; }
        for s in -convex.png -planes.png; do
            [ "$(png_info "$f$s")" = "$w $h 16 0" ] || { echo "$f$s: $(png_info "$f$s")"; bad=1; }
        done
        [ "$(head -n 1 "$f-planes.csv")" = "$planes_header" ] || { echo "$f-planes.csv: header"; bad=1; }
        [ "$(head -n 1 "$f-mesh.ply")" = "ply" ] || { echo "$f-mesh.ply: not a PLY file"; bad=1; }
    done
    check "$name: every file of every frame" [ $missing -eq 0 ]
    check "$name: label images 16-bit grey, view 8-bit colour, $w x $h" [ $bad -eq 0 ]
}

"$synth" --frames 3 --config "$work/sample" >/dev/null || { echo "segmira-synth failed"; exit 1; }
cd "$work/sample"

"$segmira" --headless --save "$work/out" >"$work/run1" 2>"$work/err1"
code=$?
check "save run exits 0" [ $code -eq 0 ]
[ $code -eq 0 ] || cat "$work/err1"
check_frames sample "$work/out" 3 320 240
check "frames.csv rows carry the frame lines' counts" \
    awk -F, 'NR == FNR { if ($0 ~ /^frame=/) { split($0, w, " "); line[FNR - 1] = w[3] " " w[4] } next }
             FNR > 1 { if (line[FNR - 2] != "points=" $3 " triangles=" $4) bad = 1 }
             END { exit bad }' "$work/run1" "$work/out/frames.csv"

# Results already there: refused before any frame, kept; --force replaces them.
cp "$work/out/frames.csv" "$work/frames.before"
"$segmira" --headless --save "$work/out" >"$work/run2" 2>"$work/err2"
code=$?
check "existing results without --force: exit code 1" [ $code -eq 1 ]
check "existing results: the message names the folder and --force" \
    grep -q "\"$work/out\".*--force" "$work/err2"
check "existing results: no frame processed" [ "$(grep -c '^frame=' "$work/run2")" -eq 0 ]
check "existing results: frames.csv unchanged" cmp -s "$work/frames.before" "$work/out/frames.csv"
"$segmira" --headless --frames 1 --save "$work/out" --force >/dev/null 2>"$work/err3"
check "--force: exit code 0" [ $? -eq 0 ]
check "--force: the folder holds the new run only" \
    [ "$(($(wc -l <"$work/out/frames.csv") - 1))" -eq 1 -a ! -e "$work/out/00001-view.png" ]

# A folder that cannot be made.
echo "not a folder" >"$work/file"
"$segmira" --headless --save "$work/file/out" >"$work/run4" 2>"$work/err4"
code=$?
check "folder inside a file: exit code 1" [ $code -eq 1 ]
check "folder inside a file: the message names it" grep -q "\"$work/file/out\"" "$work/err4"
check "folder inside a file: no frame processed" [ "$(grep -c '^frame=' "$work/run4")" -eq 0 ]
"$segmira" --force --headless >/dev/null 2>"$work/err5"
check "--force without --save: exit code 2" [ $? -eq 2 ]

# The mesh in common tools, where they are installed.
ply=$work/out/00000-mesh.ply
faces=$(awk '/^element face/ { print $3 }' "$ply")
vertices=$(awk '/^element vertex/ { print $3 }' "$ply")
if /usr/bin/python3 -c 'import open3d' 2>/dev/null; then
    got=$(/usr/bin/python3 -c "
import open3d as o3d, sys
m = o3d.io.read_triangle_mesh(sys.argv[1])
print(len(m.vertices), len(m.triangles))" "$ply" 2>/dev/null | tail -n 1)
    check "Open3D reads the mesh: $vertices vertices, $faces faces" [ "$got" = "$vertices $faces" ]
else
    echo "skip: Open3D (python3-open3d) not installed"
fi
if command -v meshlabserver >/dev/null && command -v xvfb-run >/dev/null; then
    timeout 120 xvfb-run -a meshlabserver -i "$ply" -o "$work/mesh.off" >"$work/meshlab.log" 2>&1
    check "MeshLab reads the mesh: $vertices vertices, $faces faces" \
        [ "$(sed -n 2p "$work/mesh.off" 2>/dev/null)" = "$vertices $faces 0" ]
else
    echo "skip: MeshLab (meshlabserver, xvfb-run) not installed"
fi

# Real frames: imported depth images of a Kinect recording, saved headless.
images=()
for f in "$data"/kinect-oni/depth-png/depth_000[0-2].png; do [ -f "$f" ] && images+=("$f"); done
if [ ${#images[@]} -gt 0 ]; then
    if "$import" "$work/real" "${images[@]}" >"$work/import.log" 2>&1; then
        (cd "$work/real" && "$segmira" --headless --save "$work/real-out" >"$work/real.out" 2>"$work/real.err")
        code=$?
        check "real frames: save run exits 0" [ $code -eq 0 ]
        [ $code -eq 0 ] || cat "$work/real.err"
        check_frames real "$work/real-out" ${#images[@]} 320 240
    else
        echo "FAIL: real frames: segmira-import"; cat "$work/import.log"; fail=1
    fi
else
    echo "skip: real frames (no data under $data)"
fi

exit $fail
