# Sourced by run.sh, test.sh and the tools: installs the Debian packages the project needs, only when
# missing. Building and running the programs need the first list; the tests, benchmarks, window tests,
# fuzz targets and the Python module also the second.
SEGMIRA_RUN_PACKAGES="cmake g++ make pkg-config libopencv-dev libopenni2-dev"
SEGMIRA_TEST_PACKAGES="libgtest-dev libbenchmark-dev xvfb xdotool imagemagick x11-utils clang libclang-rt-14-dev
python3-dev python3-pybind11 pybind11-dev python3-numpy python3-pytest python3-pil"

# segmira_install_deps [run]: with "run" only what building and running need, otherwise both lists.
segmira_install_deps() {
    local wanted=$SEGMIRA_RUN_PACKAGES
    [ "${1:-}" = "run" ] || wanted="$wanted $SEGMIRA_TEST_PACKAGES"
    local missing=()
    for p in $wanted; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq || true
    $sudo apt-get install -y -qq "${missing[@]}"
}
