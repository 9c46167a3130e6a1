#!/usr/bin/env bash
# Every real depth frame of ../shared/data that segmira-import reads (16-bit PNG and TIFF depths,
# the Kinect-disparity PGM), imported as sequences and run headless in four configurations (STRM,
# STRM with "PLANAR", with "PLANAR" and "WER", and "3D"), plus the OpenNI recording as a sensor.
# Fails on any sanitizer report, a failed run or a frame that was not processed. Runs only in a
# sanitizer build (CMAKE_CXX_FLAGS with -fsanitize) and when the data is there; exit 77 otherwise.
# Arguments: source dir, build dir.
set -uo pipefail
src=$1
build=$2
source "$src/tests/e2e/support/sanitizers.sh"
grep -q '^CMAKE_CXX_FLAGS:[A-Z]*=.*-fsanitize' "$build/CMakeCache.txt" 2>/dev/null ||
    skip "$build is not a sanitizer build"
data=$src/../shared/data
[ -d "$data" ] || skip "no real data in $data"
program=$build/demo/segmira
import=$build/tools/segmira-import
for p in "$program" "$import"; do
    [ -x "$p" ] || skip "$p has not been built"
done
tmp=$work

# Sequences by the scale of their images; every image is 640 x 480, halved to 320 x 240 or kept
# (--full, the Kinect model at scale 1).
declare -A importArgs=([mm]="--scale 1000" [tum]="--scale 5000" [mm-full]="--scale 1000 --full")
declare -A images
mm=()
for f in "$data"/kinect-oni/depth-png/*.png "$data"/rgbd-formats/redwood/depth/*.png \
    "$data"/rgbd-formats/formats/SUN_depth.png "$data"/rgbd-formats/formats/NYU_depth.pgm \
    "$data"/openni-frames/tiff/*.tiff "$data"/openni-frames/depth-png/*.png; do
    [ -f "$f" ] && mm+=("$f")
done
tum=()
[ -f "$data/rgbd-formats/formats/TUM_depth.png" ] && tum+=("$data/rgbd-formats/formats/TUM_depth.png")
images[mm]="${mm[*]}"
images[tum]="${tum[*]}"
images[mm-full]="${mm[*]}"

declare -A configs=(
    [STRM]="PSD.SegmentationType: STRM"
    [PLANAR]=$'PSD.SegmentationType: STRM\nPSD.SegmentationType: PLANAR'
    [WER]=$'PSD.SegmentationType: STRM\nPSD.SegmentationType: PLANAR\nPSD.SegmentationType: WER\nPSD.ConvexMesh: yes'
    [3D]="PSD.SegmentationType: 3D"
)

# Writes the configuration NAME into folder DIR: the import's files with the mode lines replaced.
write_config() {
    local dir=$1 name=$2
    {
        grep -v -e '^PSD.SegmentationType:' -e '^end$' "$dir/Segmira.cfg.import"
        printf '%s\nend\n' "${configs[$name]}"
    } >"$dir/Segmira.cfg"
}

# Runs the program in DIR with the remaining arguments and checks its output; LABEL names the run.
run_checked() {
    local label=$1 dir=$2 expected=$3
    shift 3
    local out=$tmp/$label.out err=$tmp/$label.err status
    (cd "$dir" && "$program" --headless "$@" >"$out" 2>"$err")
    status=$?
    local frames
    frames=$(sed -n 's/^frames=\([0-9]*\) .*/\1/p' "$out")
    if grep -qE "$report" "$err" || [ $status -ne 0 ] || { [ -n "$expected" ] && [ "$frames" != "$expected" ]; }; then
        echo "FAIL: $label (exit $status, ${frames:-no} frames of ${expected:-any})"
        grep -E -A30 "$report" "$err" | head -60
        tail -5 "$err"
        fail=1
    else
        echo "ok: $label: ${frames} frames, $(grep -c '' "$err") stderr lines"
    fi
}

for group in mm tum mm-full; do
    read -r -a list <<<"${images[$group]}"
    [ ${#list[@]} -gt 0 ] || continue
    dir=$tmp/$group
    read -r -a args <<<"${importArgs[$group]}"
    if ! "$import" "${args[@]}" "$dir" "${list[@]}" >"$tmp/import-$group.log" 2>&1 ||
        grep -qE "$report|skipped" "$tmp/import-$group.log"; then
        echo "FAIL: segmira-import of the $group images"
        cat "$tmp/import-$group.log"
        fail=1
        continue
    fi
    mv "$dir/Segmira.cfg" "$dir/Segmira.cfg.import"
    for name in STRM PLANAR WER 3D; do
        write_config "$dir" "$name"
        run_checked "$group-$name" "$dir" "${#list[@]}"
    done
done

# The recording, through the sensor path, with the imported calibration (320 x 240).
oni=$data/kinect-oni/test.oni
if [ -f "$oni" ] && [ -f "$tmp/mm/Segmira.cfg.import" ]; then
    write_config "$tmp/mm" PLANAR
    run_checked "oni-PLANAR" "$tmp/mm" "" --sensor "$oni"
fi
exit $fail
