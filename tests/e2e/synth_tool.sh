#!/usr/bin/env bash
# segmira-synth as a program: its options, its messages, and the same bytes from two separate runs.
# Arguments: source dir, build dir.
set -uo pipefail
build=$2
tool="$build/tools/segmira-synth"
if [ ! -x "$tool" ]; then
    echo "SKIP: $tool has not been built"
    exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() { # description, then the command that must succeed
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAIL: $what"
        fail=1
    fi
}

"$tool" --help >"$tmp/help" 2>&1
check "--help exits 0" test $? -eq 0
check "--help shows the usage" grep -q "Usage: segmira-synth" "$tmp/help"

"$tool" --bogus "$tmp/x" >/dev/null 2>"$tmp/err"
check "an unknown option exits 2" test $? -eq 2
check "an unknown option is named" grep -q "unknown option '--bogus'" "$tmp/err"

"$tool" --frames 0 "$tmp/x" >/dev/null 2>"$tmp/err"
check "--frames 0 exits 2" test $? -eq 2
"$tool" >/dev/null 2>"$tmp/err"
check "a missing output folder exits 2" test $? -eq 2

echo "not a folder" >"$tmp/file"
"$tool" "$tmp/file" >/dev/null 2>"$tmp/err"
check "an output path that is a file exits 1" test $? -eq 1
check "the message names the path" grep -q "$tmp/file" "$tmp/err"

"$tool" --config --frames 3 "$tmp/a" >/dev/null && "$tool" --config --frames 3 "$tmp/b" >/dev/null
check "two runs succeed" test $? -eq 0
check "two runs write the same bytes" diff -r "$tmp/a" "$tmp/b"
(cd "$tmp/a" && find . -type f | sort) >"$tmp/list"
printf '%s\n' ./Segmira.cfg ./depth/00000-D.txt ./depth/00001-D.txt ./depth/00002-D.txt \
    ./kinect-320x240.calib ./truth/00000-L.png ./truth/00001-L.png ./truth/00002-L.png \
    ./truth/planes.csv | sort >"$tmp/expected"
check "the files of three frames and no others" diff "$tmp/expected" "$tmp/list"

"$tool" --clean --still --frames 2 "$tmp/c" >/dev/null
check "--clean --still runs" test $? -eq 0
check "a still camera gives the same exact frame twice" cmp -s "$tmp/c/depth/00000-D.txt" "$tmp/c/depth/00001-D.txt"
check "the noisy frame differs from the exact one" \
    bash -c "! cmp -s '$tmp/a/depth/00000-D.txt' '$tmp/c/depth/00000-D.txt'"

exit $fail
