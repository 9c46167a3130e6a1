#!/usr/bin/env bash
# Installs what is missing, builds the program in release mode (build-release/), makes the bundled
# synthetic sample in sample/ when it is missing, and runs segmira there: in its window when a display
# is available, headless otherwise. Extra arguments go to segmira, which runs with sample/ as its
# working directory (so relative paths in them are relative to sample/), e.g. ./run.sh --frames 3.
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
segmira_install_deps

build=build-release
sample=sample
jobs=$(nproc 2>/dev/null || echo 2)

echo "== $build/ (release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSEGMIRA_BUILD_TESTS=OFF -DSEGMIRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target segmira-synth

# The planes table is the generator's last file: without it the sample is missing or incomplete.
# The same options always give the same files, so making it again changes nothing that was there.
if [ ! -f "$sample/truth/planes.csv" ] || [ ! -f "$sample/kinect-320x240.calib" ] ||
    [ ! -f "$sample/Segmira.cfg" ]; then
    synth_args=()
    [ -f "$sample/Segmira.cfg" ] || synth_args+=(--config)
    "$build/tools/segmira-synth" "${synth_args[@]}" "$sample"
fi

cmake --build "$build" -j "$jobs" --target segmira

args=("$@")
if [ -z "${DISPLAY:-}" ]; then
    headless=0
    for a in "$@"; do
        [ "$a" = "--headless" ] && headless=1
    done
    if [ $headless -eq 0 ]; then
        echo "run.sh: no display (DISPLAY is not set), running headless" >&2
        args=(--headless "$@")
    fi
fi

cd "$sample"
exec "../$build/demo/segmira" "${args[@]}"
