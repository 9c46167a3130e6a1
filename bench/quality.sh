#!/bin/bash
# Plane quality of the shipped configuration on labelled real data: the SegComp ABW range images and
# the NYU plane frames of ../shared/data, scored with ../shared/eval/segcomp_eval.py (T = 0.8).
#
#   bench/quality.sh [--test | --all] [--build DIR] [--work DIR] [--set "KEY: VALUE"]... [--dataset abw|nyu]
#
# --test scores the held-out test split (ABW images 5-29, NYU frames after the first five) instead of
# the train split (ABW 0-4, the first five NYU frames); --all scores both. Frames are converted to
# disparity text by the shared converters (ABW d = round(1.5e6 / D), NYU d = 4 * value) and run at
# their full size (ABW 512 x 512, NYU 564 x 427) with `segmira --headless --save`, in a folder whose
# Segmira.cfg and calibration segmira-import wrote (so the segmentation lines are exactly the shipped
# ones); each frame's n-planes.png is the label image the scorer reads. --set adds a line to that
# configuration (for trying settings on the train split). Prints, per data set and split, the mean
# correct detections, machine regions, noise regions, over-, under-segmentations and missed regions
# per image, and the mean frame time (ms column of frames.csv). Skips (exit 0) when ../shared is absent.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SHARED=$ROOT/../shared
BUILD=$ROOT/build
WORK=
SPLITS=train
DATASETS="abw nyu"
EXTRA=()
while [ $# -gt 0 ]; do
    case $1 in
    --test) SPLITS=test ;;
    --all) SPLITS="train test" ;;
    --build) BUILD=$(cd "$2" && pwd); shift ;;
    --work) WORK=$2; shift ;;
    --set) EXTRA+=("$2"); shift ;;
    --dataset) DATASETS=$2; shift ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "quality.sh: unknown argument \"$1\" (see --help)" >&2; exit 2 ;;
    esac
    shift
done

if [ ! -d "$SHARED/data/segcomp-abw" ] || [ ! -d "$SHARED/data/nyu-planes" ] || [ ! -f "$SHARED/eval/segcomp_eval.py" ]; then
    echo "quality.sh: skipped: the labelled data or the scorer is not in $SHARED (data/segcomp-abw, data/nyu-planes, eval/)"
    exit 0
fi
for program in demo/segmira tools/segmira-import; do
    if [ ! -x "$BUILD/$program" ]; then
        echo "quality.sh: $BUILD/$program is missing; build first (cmake --build build)" >&2
        exit 1
    fi
done
PY=/usr/bin/python3
if [ -z "$WORK" ]; then
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/segmira-quality.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK"

# Converted frames, once per work folder.
if [ ! -f "$WORK/conv/abw.done" ]; then
    mkdir -p "$WORK/conv/abw" "$WORK/conv/nyu"
    "$PY" "$SHARED/eval/abw_convert.py" --disp --out "$WORK/conv/abw" "$SHARED"/data/segcomp-abw/abw.test.*.range >/dev/null
    "$PY" "$SHARED/eval/nyu_convert.py" --disp --out "$WORK/conv/nyu" "$SHARED"/data/nyu-planes/depth8/*.png >/dev/null
    touch "$WORK/conv/abw.done"
fi

# The frame names of a data set and split, in the scorer's order.
frames() {
    local dataset=$1 split=$2
    if [ "$dataset" = abw ]; then
        local first=0 last=4
        [ "$split" = test ] && first=5 last=29
        for i in $(seq "$first" "$last"); do echo "abw.test.$i"; done
    else
        local all
        all=$(cd "$WORK/conv/nyu" && ls nyu_*.txt | sed 's/\.txt$//' | sort)
        if [ "$split" = test ]; then echo "$all" | sed 1,5d; else echo "$all" | sed -n 1,5p; fi
    fi
}

# A folder of the data set's size prepared by segmira-import (configuration and calibration), with
# the converted frames as its depth sequence.
prepare() {
    local dataset=$1 split=$2 dir=$3
    rm -rf "$dir"
    mkdir -p "$dir"
    local first
    first=$(frames "$dataset" "$split" | sed -n 1p)
    local w h
    w=$(sed -n 's/^width //p' "$WORK/conv/$dataset/$first.txt")
    h=$(sed -n 's/^height //p' "$WORK/conv/$dataset/$first.txt")
    "$PY" -c "
import numpy as np, sys
from PIL import Image
Image.fromarray(np.full(($h, $w), 1000, dtype=np.uint16)).save(sys.argv[1])" "$dir/blank.png"
    "$BUILD/tools/segmira-import" --full "$dir" "$dir/blank.png" >/dev/null
    rm -f "$dir/blank.png"
    if [ ${#EXTRA[@]} -gt 0 ]; then
        local cfg=$dir/Segmira.cfg
        grep -v '^end' "$cfg" >"$cfg.new"
        printf '%s\n' "${EXTRA[@]}" >>"$cfg.new"
        echo end >>"$cfg.new"
        mv "$cfg.new" "$cfg"
    fi
    local n=0 name
    for name in $(frames "$dataset" "$split"); do
        cp "$WORK/conv/$dataset/$name.txt" "$dir/$(printf '%05d' "$n")-D.txt"
        n=$((n + 1))
    done
}

for split in $SPLITS; do
    for dataset in $DATASETS; do
        dir=$WORK/run-$dataset-$split
        prepare "$dataset" "$split" "$dir"
        (cd "$dir" && "$BUILD/demo/segmira" --headless --save out >headless.txt 2>stderr.txt) || {
            echo "quality.sh: segmira failed on $dataset $split (see $dir/stderr.txt)" >&2
            exit 1
        }
        ms=$dir/ms
        mkdir -p "$ms"
        n=0
        for name in $(frames "$dataset" "$split"); do
            cp "$dir/out/$(printf '%05d' "$n")-planes.png" "$ms/$name.png"
            n=$((n + 1))
        done
        select=":5"
        [ "$split" = test ] && select="5:"
        "$PY" "$SHARED/eval/segcomp_eval.py" --dataset "$dataset" --ms "$ms" --select "$select" --quiet \
            --json "$dir/score.json" >/dev/null
        "$PY" - "$dir/score.json" "$dir/out/frames.csv" "$dataset" "$split" <<'EOF'
import csv, json, sys
mean = json.load(open(sys.argv[1]))["mean"]
rows = list(csv.DictReader(open(sys.argv[2])))
ms = sum(float(r["ms"]) for r in rows) / len(rows)
print(f"{sys.argv[3]:<4} {sys.argv[4]:<5} frames={len(rows):<3d} correct={mean['correct']:.2f} "
      f"regions={mean['ms']:.2f} noise={mean['noise']:.2f} over={mean['over']:.2f} "
      f"under={mean['under']:.2f} missed={mean['missed']:.2f} gt={mean['gt']:.2f} ms={ms:.1f}")
EOF
    done
done
