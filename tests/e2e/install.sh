#!/usr/bin/env bash
# The installed library: `cmake --install` into a temporary prefix; the C++ example built against it
# with CMake and with pkg-config and run; the Python module imported from the prefix gives the same
# label images and plane rows as `segmira --save` on the same frames (a synthetic frame, and a real
# one from ../shared/data when present). Skipped in sanitizer builds, whose library would need the
# sanitizer runtime preloaded into Python and into the example.
# Arguments: source dir, build dir.
set -uo pipefail
source "$(dirname "$0")/support/common.sh"
src=$1
build=$2
cache=$build/CMakeCache.txt
if grep -q '^CMAKE_CXX_FLAGS:STRING=.*-fsanitize' "$cache"; then
    echo "skipped: sanitizer build"
    exit 77
fi
python=$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$cache")
python=${python:-/usr/bin/python3}
sitedir=$(sed -n 's/^SEGMIRA_PYTHON_DIR:[A-Z]*=//p' "$cache")
[ -n "$sitedir" ] || { echo "skipped: the build has no Python module"; exit 77; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1
check "cmake --install" [ $? -eq 0 ]
for f in bin/segmira bin/segmira-import bin/segmira-synth lib/libsegmira.so lib/libsegmira.a \
    include/segmira/segmira.h lib/cmake/Segmira/SegmiraConfig.cmake lib/pkgconfig/segmira.pc; do
    check "installed $f" [ -e "$prefix/$f" ]
done
module=$(ls "$prefix/$sitedir"/segmira*.so 2>/dev/null | head -n 1)
check "installed the Python module" [ -n "$module" ]

# The frames: 640 x 480 millimetre PNGs, imported (halved) and saved by the installed program.
"$prefix/bin/segmira-synth" --frames 1 "$work/synth" >/dev/null
"$python" "$src/tests/e2e/support/synth_png.py" "$work/synth/depth/00000-D.txt" "$work/synth.png"
frames=("$work/synth.png")
real=$src/../shared/data/kinect-oni/depth-png/depth_0000.png
if [ -f "$real" ]; then frames+=("$real"); else echo "real data not found: $real (synthetic frame only)"; fi
"$prefix/bin/segmira-import" "$work/seq" "${frames[@]}" >/dev/null
(cd "$work/seq" && "$prefix/bin/segmira" --headless --save "$work/saved" >/dev/null 2>"$work/segmira.err")
check "segmira --save on the imported frames" [ -s "$work/saved/00000-planes.csv" ]

# The C++ example through the CMake package.
cmake -S "$prefix/share/segmira/examples" -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release >"$work/example.log" 2>&1 &&
    cmake --build "$work/example-cmake" >>"$work/example.log" 2>&1
check "example built with find_package(Segmira)" [ -x "$work/example-cmake/planes_of_png" ] ||
    cat "$work/example.log"
# ... and through pkg-config.
PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
g++ -std=c++17 -o "$work/planes_pc" "$prefix/share/segmira/examples/planes_of_png.cpp" \
    $(pkg-config --cflags --libs segmira) $(pkg-config --libs opencv4) 2>"$work/pc.log"
check "example built with pkg-config" [ -x "$work/planes_pc" ] || cat "$work/pc.log"

# Both print the first frame's planes as the saved plane table has them (its 3D columns).
saved_rows=$(cut -d, -f1-3,7-11 "$work/saved/00000-planes.csv")
out_cmake=$("$work/example-cmake/planes_of_png" --half "$work/synth.png" 2>&1)
check "CMake example prints the saved planes" [ "$out_cmake" = "$saved_rows" ]
out_pc=$(LD_LIBRARY_PATH=$prefix/lib "$work/planes_pc" --half "$work/synth.png" 2>&1)
check "pkg-config example prints the same" [ "$out_pc" = "$saved_rows" ]
[ "$(echo "$saved_rows" | wc -l)" -gt 2 ] || { echo "too few planes saved: $saved_rows"; fail=1; }

PYTHONPATH=$prefix/$sitedir "$python" "$src/tests/e2e/support/compare_saved.py" "$work/saved" "${frames[@]}"
check "Python module gives the saved label images and plane rows" [ $? -eq 0 ]
exit $fail
