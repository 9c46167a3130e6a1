# Sourced by test.sh and run.sh: installs the Debian packages the project needs, only when missing.
SEGMIRA_PACKAGES="cmake g++ make pkg-config libgtest-dev libbenchmark-dev libopencv-dev libopenni2-dev
xvfb xdotool imagemagick x11-utils clang libclang-rt-14-dev
python3-dev python3-pybind11 pybind11-dev python3-numpy python3-pytest python3-pil"

segmira_install_deps() {
    local missing=()
    for p in $SEGMIRA_PACKAGES; do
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
