#!/usr/bin/env bash
# Installs what building and running need when it is missing, builds the programs in release mode
# (build-release/demo/segmira, build-release/tools/segmira-import, build-release/tools/segmira-synth),
# makes the bundled synthetic sample in sample/ when it is missing, and runs segmira: in its window
# when a display is available, headless otherwise. Extra arguments go to segmira and are taken
# relative to the folder run.sh was started from, e.g. ./run.sh --frames 3 or
# ./run.sh --images ~/scans/depth --scale 5000. Without --config, --images or --sensor it reads the
# sample's configuration.
set -euo pipefail
start=$PWD
cd "$(dirname "$0")"
repo=$PWD
source tools/deps.sh
segmira_install_deps run

build=build-release
sample=sample
jobs=$(nproc 2>/dev/null || echo 2)

echo "== $build/ (release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSEGMIRA_BUILD_TESTS=OFF -DSEGMIRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target segmira segmira-import segmira-synth

# The planes table is the generator's last file: without it the sample is missing or incomplete.
# The same options always give the same files, so making it again changes nothing that was there.
if [ ! -f "$sample/truth/planes.csv" ] || [ ! -f "$sample/kinect-320x240.calib" ] ||
    [ ! -f "$sample/Segmira.cfg" ]; then
    synth_args=()
    [ -f "$sample/Segmira.cfg" ] || synth_args+=(--config)
    "$build/tools/segmira-synth" "${synth_args[@]}" "$sample"
fi

args=("$@")
own_input=0
headless=0
for a in "$@"; do
    case $a in
    --config | --config=* | --images | --images=* | --sensor | --sensor=*) own_input=1 ;;
    --headless) headless=1 ;;
    esac
done
# The sample's names resolve against its own folder, wherever segmira runs; the name is relative when
# run.sh was started above the sample, so that the frame sources read short.
if [ $own_input -eq 0 ]; then
    config=$(realpath --relative-to="$start" "$repo/$sample/Segmira.cfg")
    case $config in ../*) config=$repo/$sample/Segmira.cfg ;; esac
    args=(--config "$config" "${args[@]}")
fi
if [ -z "${DISPLAY:-}" ] && [ $headless -eq 0 ]; then
    echo "run.sh: no display (DISPLAY is not set), running headless" >&2
    args=(--headless "${args[@]}")
fi

cd "$start"
exec "$repo/$build/demo/segmira" "${args[@]}"
