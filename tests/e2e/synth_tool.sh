#!/usr/bin/env bash
# segmira-synth as a program: its options, its messages, and the same bytes from two separate runs.
# Arguments: source dir, build dir.
set -uo pipefail
source "$(dirname "$0")/support/common.sh"
build=$2
tool="$build/tools/segmira-synth"
[ -x "$tool" ] || skip "$tool has not been built"

"$tool" --help >"$work/help" 2>&1
check "--help exits 0" test $? -eq 0
check "--help shows the usage" grep -q "Usage: segmira-synth" "$work/help"

"$tool" --bogus "$work/x" >/dev/null 2>"$work/err"
check "an unknown option exits 2" test $? -eq 2
check "an unknown option is named" grep -q "unknown option '--bogus'" "$work/err"

"$tool" --frames 0 "$work/x" >/dev/null 2>"$work/err"
check "--frames 0 exits 2" test $? -eq 2
"$tool" >/dev/null 2>"$work/err"
check "a missing output folder exits 2" test $? -eq 2

echo "not a folder" >"$work/file"
"$tool" "$work/file" >/dev/null 2>"$work/err"
check "an output path that is a file exits 1" test $? -eq 1
check "the message names the path" grep -q "$work/file" "$work/err"

"$tool" --config --frames 3 "$work/a" >/dev/null && "$tool" --config --frames 3 "$work/b" >/dev/null
check "two runs succeed" test $? -eq 0
check "two runs write the same bytes" diff -r "$work/a" "$work/b"
(cd "$work/a" && find . -type f | sort) >"$work/list"
printf '%s\n' ./Segmira.cfg ./depth/00000-D.txt ./depth/00001-D.txt ./depth/00002-D.txt \
    ./kinect-320x240.calib ./truth/00000-L.png ./truth/00001-L.png ./truth/00002-L.png \
    ./truth/planes.csv | sort >"$work/expected"
check "the files of three frames and no others" diff "$work/expected" "$work/list"

"$tool" --clean --still --frames 2 "$work/c" >/dev/null
check "--clean --still runs" test $? -eq 0
check "a still camera gives the same exact frame twice" cmp -s "$work/c/depth/00000-D.txt" "$work/c/depth/00001-D.txt"
check "the noisy frame differs from the exact one" \
    bash -c "! cmp -s '$work/a/depth/00000-D.txt' '$work/c/depth/00000-D.txt'"

exit $fail
