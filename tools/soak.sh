#!/usr/bin/env bash
# Long run: tools/soak.sh [FRAMES] (default 10000, at most 10001: the numbering stops at 10000).
# Renders a short synthetic sequence, numbers it over and over (symbolic links) into one sequence of
# FRAMES files, runs `segmira --headless` over it and checks that, after the first 100 frames,
#   - the resident memory grows by at most 1 %, and
#   - the memory pools obtain no further block from the heap.
# Not part of ./test.sh (it takes minutes). SEGMIRA_SOAK_BUILD names the build folder (default
# build-release/, the one run.sh uses); SEGMIRA_SOAK_CONFIG adds lines to the configuration (e.g.
# "PSD.SegmentationType: WER"). Exit status 0 when both checks hold, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-10000}
build=${SEGMIRA_SOAK_BUILD:-build-release}
loopLength=20 # frames of the rendered sequence
warmup=100    # frames after which memory must stay flat
if ! [[ "$frames" =~ ^[0-9]+$ ]] || [ "$frames" -le "$warmup" ] || [ "$frames" -gt 10001 ]; then
    echo "usage: tools/soak.sh [FRAMES]  ($warmup < FRAMES <= 10001)" >&2
    exit 2
fi
source tools/deps.sh
segmira_install_deps
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSEGMIRA_BUILD_TESTS=OFF -DSEGMIRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target segmira segmira-synth >/dev/null
program=$PWD/$build/demo/segmira

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tools/segmira-synth" --config --frames "$loopLength" "$work" >/dev/null
mkdir "$work/loop"
for ((i = 0; i < frames; ++i)); do
    printf -v name '%05d-D.txt' "$i"
    printf -v source '%05d-D.txt' $((i % loopLength))
    ln -s "../depth/$source" "$work/loop/$name"
done
sed -i 's|^VS.ImageFileName: .*|VS.ImageFileName: loop/00000-D.txt|' "$work/Segmira.cfg"
if [ -n "${SEGMIRA_SOAK_CONFIG:-}" ]; then
    sed -i '/^end$/d' "$work/Segmira.cfg"
    printf '%s\nend\n' "$SEGMIRA_SOAK_CONFIG" >>"$work/Segmira.cfg"
fi

echo "soak: $frames frames ($loopLength rendered frames in a loop), configuration:"
grep -v '^%' "$work/Segmira.cfg" | sed 's/^/  /'
start=$(date +%s)
status=0
(cd "$work" && SEGMIRA_MEM_REPORT=1 "$program" --headless --frames "$frames" >run.log 2>err.log) || status=$?
seconds=$(($(date +%s) - start))
if [ $status -ne 0 ]; then
    echo "FAIL: segmira exited with status $status"
    tail -20 "$work/err.log"
    exit 1
fi
grep -v '^Kinect is not available\.$' "$work/err.log" | head -5 | sed 's/^/stderr: /' || true

# Per-frame lines end with rss_kb=N heap_requests=M; the summary line gives frames= and median_ms=.
awk -v warmup="$warmup" -v seconds="$seconds" '
    /^frame=/ {
        for (i = 1; i <= NF; ++i) {
            split($i, kv, "=")
            v[kv[1]] = kv[2]
        }
        n = v["frame"] + 1 # frames processed once this line is written
        rss = v["rss_kb"] + 0
        heap = v["heap_requests"] + 0
        if (n == 1) { rss1 = rss; heap1 = heap }
        if (heap != lastHeap) { lastHeapFrame = n; lastHeap = heap }
        if (n == warmup) { rssW = rss; heapW = heap }
        if (n >= warmup && rss > rssMax) { rssMax = rss; rssMaxFrame = n }
        rssEnd = rss; heapEnd = heap; frames = n
    }
    /^frames=/ { summary = $0 }
    END {
        if (frames < warmup || rssW <= 0) { print "FAIL: no memory figures (" frames " frames)"; exit 1 }
        growth = 100.0 * (rssMax - rssW) / rssW
        printf "frames processed:            %d in %d s (%s)\n", frames, seconds, summary
        printf "resident memory, frame 1:    %d KiB\n", rss1
        printf "resident memory, frame %d:  %d KiB\n", warmup, rssW
        printf "resident memory, largest after frame %d: %d KiB at frame %d (%+.3f %%)\n", warmup, rssMax, rssMaxFrame, growth
        printf "resident memory, last frame: %d KiB\n", rssEnd
        printf "pool heap requests: %d after frame 1, %d after frame %d, %d at the end (last new one at frame %d)\n", heap1, heapW, warmup, heapEnd, lastHeapFrame
        fail = 0
        if (growth > 1.0) { print "FAIL: resident memory grew by more than 1 % after the first " warmup " frames"; fail = 1 }
        if (heapEnd != heapW) { print "FAIL: the pools obtained " heapEnd - heapW " blocks after the first " warmup " frames"; fail = 1 }
        if (!fail) print "ok: memory flat after the first " warmup " frames, no pool heap request"
        exit fail
    }' "$work/run.log"
